#include "core/guarded.hpp"

#include <exception>

namespace wendlo {

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    if (const size_t end = what.find("] "); !what.empty() && what.front() == '[' && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return what.empty() ? std::string("unexpected failure") : std::string(what);
  } catch (...) {
    return "unexpected failure";
  }
}

}  // namespace wendlo

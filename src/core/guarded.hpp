#pragma once
// The one place where the exceptions of a throwing library (the JSON library, the standard
// library, Boost) become error values. Wrap the calls into such a library at the boundary
// of the module that uses it; nothing else in the program catches.

#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"

namespace wendlo {

// The text of the exception being handled: its what() without a leading bracketed tag such
// as the JSON library's "[json.exception.parse_error.101] ", or "unexpected failure" for
// an exception that carries no text. Call only inside a catch block.
std::string currentExceptionText();

// Runs fn, which returns Error, Result<T> or nothing, and turns an exception escaping it
// into an Error: prefix followed by the exception's text. For fn returning nothing the
// result is an Error, empty when fn returned.
template <typename Fn>
auto guarded(std::string_view prefix, Fn&& fn) noexcept {
  using Returned = decltype(fn());
  using Out = std::conditional_t<std::is_void_v<Returned>, Error, Returned>;
  try {
    if constexpr (std::is_void_v<Returned>) {
      fn();
      return Out{};
    } else {
      return Out(fn());
    }
  } catch (...) {
    return Out(Error(std::string(prefix) + currentExceptionText()));
  }
}

}  // namespace wendlo

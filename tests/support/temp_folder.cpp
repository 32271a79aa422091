#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace wendlo::testing {

TempFolder::TempFolder() {
  char pattern[] = "/tmp/wendlo-test-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace wendlo::testing

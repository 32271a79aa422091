#pragma once
// File operations of the configuration store: POSIX calls with Go-style error texts
// ("open /path: no such file or directory").

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wendlo::engine {

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

// Creates every missing folder of path, each with owner-only access (0700).
Error makeFolders(const std::string& path);

// Replaces path so that a crash or power cut leaves either the old or the new
// content: writes path + ".tmp" (0600), flushes it to disk, renames it over path
// and flushes the folder. On failure path is untouched and the ".tmp" file removed.
Error replaceFile(const std::string& path, std::string_view bytes);

}  // namespace wendlo::engine

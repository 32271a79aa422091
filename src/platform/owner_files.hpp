#pragma once
// Files that belong to the user alone (login items): folders made owner-only, files written
// whole. Errors read "op /path: reason", as the configuration store's do.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace wendlo::platform {

// Creates every missing folder of path with owner-only access (0700); existing ones stay as
// they are.
Error makeFolders(const std::string& path);

// Replaces path with text through path + ".tmp" and a rename, so a reader never sees half a
// file; a new file gets owner-only access (0600).
Error replaceOwnerFile(const std::string& path, std::string_view text);

// Removes path; one that does not exist is not an error.
Error removeIfPresent(const std::string& path);

}  // namespace wendlo::platform

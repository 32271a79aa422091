/*
 * Creates owner-only folders, replaces a file whole by writing a sibling temporary and renaming it
 * over the target, and removes a file that may be absent. Each failure goes through systemError,
 * so every message has the form "op path: reason".
 */
#include "platform/owner_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace wendlo::platform {
namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lowers only the first letter of the system's reason so it reads on after the colon; an empty
  // reason is left as it is.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + path + ": " + reason);
}

Error writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write is tried again with the same slice; a short write advances text by n,
    // and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error makeFolders(const std::string& path) {
  // The search starts at 1 so that a leading '/' does not yield an empty prefix first. For "/a/b"
  // it tries "/a", then substr with npos gives the whole "/a/b", and the loop returns; an empty
  // path makes no folder and succeeds.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0) {
      // errno is saved first because the stat below may overwrite it.
      const int err = errno;
      struct stat st {};
      // EEXIST alone is not success: the existing entry must be a directory, otherwise ENOTDIR is
      // reported for it.
      if (err != EEXIST) return systemError("mkdir", prefix, err);
      if (::stat(prefix.c_str(), &st) != 0) return systemError("stat", prefix, errno);
      if (!S_ISDIR(st.st_mode)) return systemError("mkdir", prefix, ENOTDIR);
    }
    if (end == std::string::npos) return {};
  }
}

Error replaceOwnerFile(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", temporary, errno);
  Error written = writeAll(fd, text, temporary);
  // A close failure counts only when the writes succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && !written) written = systemError("close", temporary, errno);
  if (!written && ::rename(temporary.c_str(), path.c_str()) != 0) written = systemError("rename", temporary, errno);
  // On any failure the temporary is removed and the file at path is left untouched; after a
  // successful rename no temporary remains.
  if (written) ::unlink(temporary.c_str());
  return written;
}

Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  return {};
}

}  // namespace wendlo::platform

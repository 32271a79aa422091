#include "platform/linux/secret_service_key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace wendlo::platform {
namespace {

constexpr char kWriteFailed[] = "could not save device identity in the Secret Service: ";
constexpr char kReadFailed[] = "Secret Service could not unlock the local device identity: ";
constexpr char kFileWriteFailed[] = "could not save device identity in its key file: ";
constexpr char kFileReadFailed[] = "could not read the local device identity from its key file: ";
constexpr size_t kMaxKeyFile = 64 * 1024;
// What a user can do when the Secret Service does not answer in time or refuses: a keyring
// that must first be created or unlocked cannot ask for its password on a kiosk or a
// virtual display.
constexpr char kAdvice[] = " (unlock the keyring, or set ZVK_KEY_STORE=file to keep the key in a file)";
// The bus's own answer to a ping, when a provider answers at all, takes milliseconds.
constexpr int kPingReplyMs = 2000;

std::string errnoText(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Device IDs come from the configuration file, so keep them from naming another path.
bool usableAsFileName(const std::string& deviceID) {
  if (deviceID.empty() || deviceID.size() > 128) return false;
  for (char c : deviceID) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Creates the folder and any missing parents with owner-only access; tightens an existing one.
Error makeOwnerFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return Error(errnoText(folder, err));
    if (Error e = makeOwnerFolder(folder.substr(0, slash))) return e;
    if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return Error(errnoText(folder, errno));
  }
  if (err != EEXIST) return Error(errnoText(folder, err));
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return Error(errnoText(folder, errno));
  if (!S_ISDIR(info.st_mode)) return Error(folder + ": not a folder");
  if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) return Error(errnoText(folder, errno));
  return {};
}

Error writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string SecretServiceKeyStore::keyFilePath(const std::string& deviceID) const {
  return options_.keyFolder + "/" + deviceID + ".key";
}

bool SecretServiceKeyStore::secretServiceAnswers() const {
  if (!findOnPath("secret-tool")) return false;
  ProcessOptions run;
  run.environment = options_.environment;
  run.timeout = std::chrono::milliseconds(kPingReplyMs + 1000);
  auto ping =
      runProcess("dbus-send",
                 {"--session", "--print-reply", "--reply-timeout=" + std::to_string(kPingReplyMs),
                  "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer.Ping"},
                 run);
  return ping && ping->succeeded();
}

Result<std::string> SecretServiceKeyStore::read(const std::string& deviceID) {
  std::string failure;
  if (!options_.fileOnly) {
    ProcessOptions run;
    run.environment = options_.environment;
    run.timeout = options_.toolTimeout;
    auto lookup = runProcess("secret-tool", {"lookup", "service", kKeyStoreService, "account", deviceID}, run);
    if (!lookup) {
      failure = lookup.error().message() + kAdvice;
    } else {
      std::string_view text = trimSpace(lookup->output);
      if (lookup->succeeded() && !text.empty()) return std::string(text);
      // A missing item is exit status 1 without a word.
      failure = text.empty() ? "no item for " + deviceID : std::string(text) + kAdvice;
    }
  }
  return readFile(deviceID, failure);
}

Error SecretServiceKeyStore::write(const std::string& deviceID, const std::string& keyText) {
  if (options_.fileOnly || !secretServiceAnswers()) return writeFile(deviceID, keyText);
  ProcessOptions run;
  run.input = keyText;  // never in the argument list
  run.environment = options_.environment;
  run.timeout = options_.toolTimeout;
  auto store = runProcess(
      "secret-tool",
      {"store", "--label=Wendlo device identity " + deviceID, "service", kKeyStoreService, "account", deviceID}, run);
  if (!store) return Error(kWriteFailed + store.error().message() + kAdvice);
  if (!store->succeeded()) {
    std::string_view text = trimSpace(store->output);
    return Error(kWriteFailed +
                 (text.empty() ? "secret-tool exit status " + std::to_string(store->exitCode) : std::string(text)) +
                 kAdvice);
  }
  return {};
}

Result<std::string> SecretServiceKeyStore::readFile(const std::string& deviceID,
                                                    const std::string& secretServiceFailure) const {
  // With the Secret Service asked, its failure is the one worth reporting.
  auto fail = [&](const std::string& fileProblem) {
    return options_.fileOnly ? Error(kFileReadFailed + fileProblem) : Error(kReadFailed + secretServiceFailure);
  };
  if (!usableAsFileName(deviceID)) return fail("invalid device ID \"" + deviceID + "\"");
  const std::string path = keyFilePath(deviceID);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    // Only a missing file sends us back to the Secret Service's words.
    if (err != ENOENT) return Error(kFileReadFailed + errnoText(path, err));
    return fail(errnoText(path, err));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error(kFileReadFailed + errnoText(path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxKeyFile) {
      ::close(fd);
      return Error(kFileReadFailed + path + ": file too large");
    }
  }
  ::close(fd);
  return std::string(trimSpace(content));
}

Error SecretServiceKeyStore::writeFile(const std::string& deviceID, const std::string& keyText) const {
  if (!usableAsFileName(deviceID)) {
    return Error(std::string(kFileWriteFailed) + "invalid device ID \"" + deviceID + "\"");
  }
  if (Error e = makeOwnerFolder(options_.keyFolder)) return Error(kFileWriteFailed + e.message());
  const std::string path = keyFilePath(deviceID);
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(kFileWriteFailed + errnoText(temp, errno));
  // A left-over temporary file may carry wider permissions than the ones asked for.
  Error failed;
  if (fchmod(fd, 0600) != 0) {
    failed = Error(errnoText(temp, errno));
  } else if (Error e = writeAll(fd, keyText)) {
    failed = Error(temp + ": " + e.message());
  } else if (fsync(fd) != 0) {
    failed = Error(errnoText(temp, errno));
  }
  if (::close(fd) != 0 && !failed) failed = Error(errnoText(temp, errno));
  if (!failed && ::rename(temp.c_str(), path.c_str()) != 0) failed = Error(errnoText(path, errno));
  if (failed) {
    ::unlink(temp.c_str());
    return Error(kFileWriteFailed + failed.message());
  }
  return {};
}

std::unique_ptr<KeyStore> makeKeyStore(const std::string& configFolder) {
  SecretServiceKeyStore::Options options;
  options.keyFolder = configFolder + "/keys";
  const char* forced = std::getenv("ZVK_KEY_STORE");
  options.fileOnly = forced != nullptr && std::string_view(forced) == "file";
  return std::make_unique<SecretServiceKeyStore>(std::move(options));
}

}  // namespace wendlo::platform

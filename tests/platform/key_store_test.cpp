/*
 * Exercises the Linux key store. SecretServiceKeyStore saves a device's key text in the Secret
 * Service when one answers on the session bus, and falls back to an owner-only key file when none
 * does. In file-only mode, or when makeKeyStore sees ZVK_KEY_STORE=file, it uses key files alone.
 * Tests that need the Secret Service build a private dbus-daemon, optionally with
 * gnome-keyring-daemon, through PrivateSessionBus and Child, and skip when a tool is missing. Key
 * texts come from keyText, and files are checked by mode and content with modeOf and slurp.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "platform/keystore.hpp"
#include "platform/linux/secret_service_key_store.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"

// The process environment, which Child::start copies so each daemon inherits it with the overrides
// applied.
extern char** environ;

namespace wendlo::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// A device ID in the form the store accepts; the tests also read IDs that were never written.
constexpr char kDeviceID[] = "ZVK-MZUHV-LPYMK-6XO3EP";

// Gives 64 repeatable bytes per seed, so each seed gives its own key text. For seed 1 the bytes
// start 31, 38, 45, and later values wrap modulo 256.
std::string keyText(uint8_t seed) {
  std::vector<uint8_t> bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return base64UrlEncode(bytes);  // 86 characters, like a real key text
}

// Only the permission bits, or 0 when stat fails, so a missing path never matches an expected
// mode.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A daemon this test starts and stops by its PID.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Stopping on destruction means a failed assertion still ends the daemon.
  ~Child() { stop(); }

  // Descriptors of -1 mean /dev/null.
  bool start(const std::vector<std::string>& argv, const Env& overrides, int stdinFd, int stdoutFd, int stderrFd) {
    // Inherited entries whose name matches an override are dropped and the overrides are appended,
    // so each name appears once.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool replaced = false;
      // Matching on the name plus '=' keeps, for example, an override of HOME from dropping an
      // entry named HOMEX.
      for (const auto& [k, v] : overrides) replaced = replaced || entry.starts_with(k + "=");
      if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    // args and envp point into the strings of argv and env, which must stay alive until
    // posix_spawnp returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each standard stream is either duplicated from the given descriptor or opened on /dev/null,
    // so the daemon never uses the test's own streams.
    if (stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    for (auto [from, to] : {std::pair{stdoutFd, 1}, std::pair{stderrFd, 2}}) {
      if (from >= 0) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
      } else {
        posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
      }
    }
    // posix_spawnp searches PATH for args[0]. On failure pid_ is set to -1, so stop() has nothing
    // to act on.
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Sends SIGTERM and checks for an exit every 50 ms, 100 times or about 5 seconds. It then uses
  // SIGKILL and a blocking wait, so the child is reaped either way.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A private session bus, optionally with gnome-keyring-daemon providing the Secret Service.
// The bus has no service folders, so nothing is started behind the test's back.
class PrivateSessionBus {
 public:
  // None starts only the bus. Unlocked adds a keyring daemon whose login keyring is unlocked with
  // a password. WithoutLoginKeyring runs the daemon with no login keyring, so saving would need a
  // prompt.
  enum class Keyring { None, Unlocked, WithoutLoginKeyring };

  // Empty when everything runs, else why it could not start.
  std::string start(Keyring keyring) {
    // Each missing prerequisite returns a reason, which the tests turn into a skip.
    if (dir_.path().empty()) return "no temporary folder";
    if (!findOnPath("dbus-daemon")) return "dbus-daemon is not installed";
    if (!findOnPath("dbus-send")) return "dbus-send is not installed";
    const fs::path config = fs::path(dir_.path()) / "bus.conf";
    // The bus listens on a socket in the temporary folder and lets anyone own any name, send
    // anywhere and eavesdrop, so the keyring daemon can take org.freedesktop.secrets.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << fs::path(dir_.path()).string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // --print-address=1 makes the daemon print its address to this pipe. Closing the write end
    // after spawning lets readLine see end of input if the daemon dies.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    bool started = bus_.start({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"}, {},
                              -1, out[1], -1);
    close(out[1]);
    // Waits up to 10 seconds for the address line; an empty result means the daemon did not start.
    if (started) address_ = readLine(out[0], 10s);
    close(out[0]);
    if (address_.empty()) return "dbus-daemon did not start";
    if (keyring == Keyring::None) return "";

    if (!findOnPath("gnome-keyring-daemon")) return "gnome-keyring-daemon is not installed";
    // The keyring daemon gets its own home and XDG folders, so the user's real keyrings are out of
    // reach; its runtime folder is made owner-only.
    for (const char* sub : {"home", "data", "config", "cache", "run"})
      fs::create_directories(fs::path(dir_.path()) / sub);
    fs::permissions(fs::path(dir_.path()) / "run", fs::perms::owner_all, fs::perm_options::replace);
    const Env env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
                     {"HOME", (fs::path(dir_.path()) / "home").string()},
                     {"XDG_DATA_HOME", (fs::path(dir_.path()) / "data").string()},
                     {"XDG_CONFIG_HOME", (fs::path(dir_.path()) / "config").string()},
                     {"XDG_CACHE_HOME", (fs::path(dir_.path()) / "cache").string()},
                     {"XDG_RUNTIME_DIR", (fs::path(dir_.path()) / "run").string()}};
    const fs::path log = fs::path(dir_.path()) / "keyring.log";
    // One log takes both the daemon's output streams, so a failure message can quote it.
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (keyring == Keyring::Unlocked) {
      // The login keyring is created unlocked with the password read from standard input.
      argv.push_back("--unlock");
      int in[2];
      // The password is fed through a pipe that becomes the daemon's standard input. Closing the
      // write end after writing gives the daemon end of input.
      if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
      started = keyring_.start(argv, env, in[0], logFd, logFd);
      // Closing our read end after spawning leaves the daemon as the only reader.
      close(in[0]);
      const std::string password = "wendlo-test-password";
      (void)!::write(in[1], password.data(), password.size());
      close(in[1]);
    } else {
      started = keyring_.start(argv, env, -1, logFd, logFd);
    }
    close(logFd);
    if (!started) return "gnome-keyring-daemon could not start";
    // Asks the bus up to 100 times, 100 ms apart, until some process owns the Secret Service name.
    for (int i = 0; i < 100; ++i) {
      if (nameHasOwner("org.freedesktop.secrets")) return "";
      std::this_thread::sleep_for(100ms);
    }
    return "gnome-keyring-daemon did not offer the Secret Service: " + slurp(log);
  }

  // Only the bus address is handed out, as an override on top of the inherited environment.
  Env environment() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

 private:
  // Gathers bytes in 100 ms poll steps until a newline, end of input or the deadline. Returns the
  // first line without its newline, or empty when no full line came.
  static std::string readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    if (line.find('\n') == std::string::npos) return "";
    return line.substr(0, line.find('\n'));
  }

  // Asks the bus daemon through dbus-send and looks for "boolean true" in the printed reply. A
  // failed run or any other reply counts as no owner.
  bool nameHasOwner(const std::string& name) const {
    ProcessOptions run;
    run.environment = environment();
    run.timeout = 5s;
    auto r = runProcess("dbus-send",
                        {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                        run);
    return r && r->succeeded() && r->output.find("boolean true") != std::string::npos;
  }

  TempFolder dir_;
  // Declared after dir_ so they stop before it is removed; the keyring before its bus.
  Child bus_;
  Child keyring_;
  std::string address_;
};

// Options for a store that works only with key files under folder and never the Secret Service.
SecretServiceKeyStore::Options fileOnly(const fs::path& folder) {
  SecretServiceKeyStore::Options options;
  options.keyFolder = folder.string();
  options.fileOnly = true;
  return options;
}

// Looks the item up with secret-tool, using kKeyStoreService as service and the device ID as
// account, without going through the store.
Result<std::string> secretToolLookup(const Env& env, const std::string& deviceID) {
  ProcessOptions run;
  run.environment = env;
  run.timeout = 30s;
  auto r = runProcess("secret-tool", {"lookup", "service", kKeyStoreService, "account", deviceID}, run);
  if (!r) return r.error();
  return r->output;
}

TEST(SecretServiceKeyStore, StoresInTheSecretServiceAndReadsBack) {
  if (!findOnPath("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  PrivateSessionBus bus;
  if (std::string why = bus.start(PrivateSessionBus::Keyring::Unlocked); !why.empty()) GTEST_SKIP() << why;
  TempFolder config;
  SecretServiceKeyStore store(
      {.keyFolder = (fs::path(config.path()) / "keys").string(), .environment = bus.environment()});

  // write returns an Error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(store.write(kDeviceID, keyText(1)));
  auto read = store.read(kDeviceID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, keyText(1));
  // It is in the Secret Service itself, and nowhere on disk.
  auto direct = secretToolLookup(bus.environment(), kDeviceID);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, keyText(1));
  // keyFilePath names where a fallback file would go; with the Secret Service answering, none may
  // exist there.
  EXPECT_FALSE(fs::exists(store.keyFilePath(kDeviceID)));

  // Writing again replaces the item.
  ASSERT_FALSE(store.write(kDeviceID, keyText(2)));
  read = store.read(kDeviceID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, keyText(2));

  // A missing item, and no key file either.
  auto missing = store.read("ZVK-AAAAA-AAAAA-AAAAAA");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Secret Service could not unlock the local device identity: no item for ZVK-AAAAA-AAAAA-AAAAAA");

  // When the Secret Service has no item, a key file saved earlier still counts.
  SecretServiceKeyStore files(fileOnly(fs::path(config.path()) / "keys"));
  ASSERT_FALSE(files.write("ZVK-BBBBB-BBBBB-BBBBBB", keyText(3)));
  read = store.read("ZVK-BBBBB-BBBBB-BBBBBB");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, keyText(3));
}

// A keyring that must first be created, and no prompt that could ask for its password (a
// kiosk, a virtual display): the store gives up within seconds and says what to do.
TEST(SecretServiceKeyStore, ASecretServiceThatCannotPromptFailsSoonWithAdvice) {
  if (!findOnPath("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
  PrivateSessionBus bus;
  if (std::string why = bus.start(PrivateSessionBus::Keyring::WithoutLoginKeyring); !why.empty()) {
    GTEST_SKIP() << why;
  }
  TempFolder config;
  SecretServiceKeyStore store(
      {.keyFolder = (fs::path(config.path()) / "keys").string(), .environment = bus.environment()});
  // Timed to show the store fails on its own instead of waiting for a prompt, within 10 seconds.
  const auto start = std::chrono::steady_clock::now();
  Error e = store.write(kDeviceID, keyText(1));
  const auto took = std::chrono::steady_clock::now() - start;
  // Here the Error is true, because the write failed.
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("could not save device identity in the Secret Service: ")) << e.message();
  EXPECT_TRUE(e.message().ends_with("(unlock the keyring, or set ZVK_KEY_STORE=file to keep the key in a file)"))
      << e.message();
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(fs::exists(store.keyFilePath(kDeviceID))) << "the key never silently lands in a file";
}

TEST(SecretServiceKeyStore, FallsBackToAnOwnerOnlyKeyFileWhenNoSecretServiceAnswers) {
  TempFolder scratch;
  struct Case {
    std::string name;
    PrivateSessionBus::Keyring keyring;  // None: a bus nobody provides the Secret Service on
    bool withBus;
  };
  // Two ways for no Secret Service to answer: an address that names a socket nobody listens on,
  // and a real private bus where nobody owns the Secret Service name.
  for (const Case& c : {Case{"no session bus", PrivateSessionBus::Keyring::None, false},
                        Case{"a bus without a provider", PrivateSessionBus::Keyring::None, true}}) {
    SCOPED_TRACE(c.name);
    PrivateSessionBus bus;
    Env env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (fs::path(scratch.path()) / "no-bus").string()}};
    if (c.withBus) {
      if (std::string why = bus.start(c.keyring); !why.empty()) {
        std::cout << "skipping \"" << c.name << "\": " << why << "\n";
        // A bus that cannot start skips only this case, printing why, and the other case still
        // runs.
        continue;
      }
      env = bus.environment();
    }
    TempFolder config;
    const fs::path keys = fs::path(config.path()) / "keys";
    // An existing folder with wider access is tightened.
    fs::create_directories(keys);
    // Mode 0755; the store must narrow the folder to 0700 when it writes.
    fs::permissions(keys, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    SecretServiceKeyStore store({.keyFolder = keys.string(), .environment = env});

    ASSERT_FALSE(store.write(kDeviceID, keyText(4)));
    const fs::path file = store.keyFilePath(kDeviceID);
    // Key files are named after the device ID with .key added, directly inside keyFolder.
    EXPECT_EQ(file, keys / (std::string(kDeviceID) + ".key"));
    EXPECT_EQ(slurp(file), keyText(4));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(keys), 0700u);
    auto read = store.read(kDeviceID);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, keyText(4));
  }
}

TEST(KeyFileStore, WritesReadsAndReportsInItsOwnWords) {
  TempFolder config;
  const fs::path keys = fs::path(config.path()) / "nested" / "keys";
  SecretServiceKeyStore store(fileOnly(keys));

  ASSERT_FALSE(store.write(kDeviceID, keyText(5)));
  // Both the new key folder and the parent folder created with it end up 0700.
  EXPECT_EQ(modeOf(keys), 0700u);
  EXPECT_EQ(modeOf(fs::path(config.path()) / "nested"), 0700u);
  EXPECT_EQ(modeOf(store.keyFilePath(kDeviceID)), 0600u);
  // After the write, the key file's .tmp sibling must not exist.
  EXPECT_FALSE(fs::exists(store.keyFilePath(kDeviceID) + ".tmp"));

  // A file someone loosened is written back owner-only; surrounding white space is not part of the key.
  fs::permissions(store.keyFilePath(kDeviceID),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_FALSE(store.write(kDeviceID, keyText(6) + "\n"));
  EXPECT_EQ(modeOf(store.keyFilePath(kDeviceID)), 0600u);
  auto read = store.read(kDeviceID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, keyText(6));

  auto missing = store.read("ZVK-AAAAA-AAAAA-AAAAAA");
  ASSERT_FALSE(missing);
  // A missing file gives the store's own prefix, then the path and the system's error text.
  EXPECT_EQ(missing.error().message(), "could not read the local device identity from its key file: " +
                                           store.keyFilePath("ZVK-AAAAA-AAAAA-AAAAAA") + ": No such file or directory");

  // A device ID from an edited configuration file cannot name another path.
  Error bad = store.write("../escape", keyText(7));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "could not save device identity in its key file: invalid device ID \"../escape\"");
  // The path the bad ID would have reached, one level above keys, must not exist.
  EXPECT_FALSE(fs::exists(fs::path(config.path()) / "nested" / "escape.key"));
  EXPECT_FALSE(store.read("../escape"));
}

TEST(KeyFileStore, EnvironmentForcesKeyFilesInTheConfigurationFolder) {
  TempFolder config;
  // The store keeps using key files after the variable is unset, so makeKeyStore makes its choice
  // when the store is built.
  ASSERT_EQ(setenv("ZVK_KEY_STORE", "file", 1), 0);
  auto store = makeKeyStore(fs::path(config.path()).string());
  unsetenv("ZVK_KEY_STORE");
  ASSERT_FALSE(store->write(kDeviceID, keyText(8)));
  // Keys land in a keys subfolder of the folder given to makeKeyStore.
  EXPECT_EQ(slurp(fs::path(config.path()) / "keys" / (std::string(kDeviceID) + ".key")), keyText(8));
  auto read = store->read(kDeviceID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, keyText(8));
}

}  // namespace
}  // namespace wendlo::platform

/*
 * Runs external programs without a shell. runProcess gives the child one pipe for standard output
 * and standard error together, plus a socket pair for standard input when input is given. It
 * starts the child with posix_spawnp, then polls both non-blocking ends while waitpid with WNOHANG
 * watches for the exit, and it kills the child at the deadline. startProcess forks twice so that
 * the real child outlives an intermediate, and it execs the path found by findOnPath. Fd closes
 * its descriptor on reset or destruction, which is how the parent drops the child's ends and how
 * finished streams leave the poll set.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace wendlo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Move-only owner of one descriptor, where -1 means none; the move constructor leaves the source
// at -1, so a descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes what this one held before taking the other's descriptor; a self-move changes nothing.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error systemError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Keeps our descriptors out of 0-2 (so a dup2 in the child never meets its own source)
// and out of every other child (close-on-exec).
Error prepare(Fd& fd) {
  // F_DUPFD_CLOEXEC returns the lowest free number that is 3 or more; assigning it closes the low
  // original through Fd's move assignment.
  if (fd.get() <= 2) {
    int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return systemError("fcntl", errno);
    fd = Fd(moved);
  }
  // The flag is set again for descriptors that were already above 2, because plain pipe() and
  // socketpair without SOCK_CLOEXEC leave it unset.
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return systemError("fcntl", errno);
  return {};
}

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", errno);
#else
  if (pipe(fds) != 0) return systemError("pipe", errno);
#endif
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  if (Error e = prepare(readEnd)) return e;
  return prepare(writeEnd);
}

// Standard input is a socket so that writing after the child stopped reading gives EPIPE
// instead of a SIGPIPE for the whole process.
Error makeInputSocket(Fd& ours, Fd& theirs) {
  int fds[2];
#ifdef SOCK_CLOEXEC
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return systemError("socketpair", errno);
#else
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return systemError("socketpair", errno);
#endif
  ours = Fd(fds[0]);
  theirs = Fd(fds[1]);
#ifdef SO_NOSIGPIPE
  int on = 1;
  setsockopt(ours.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (Error e = prepare(ours)) return e;
  return prepare(theirs);
}

// Adds O_NONBLOCK to the existing status flags, so reads and sends return EAGAIN instead of
// stalling the poll loop.
void setNonBlocking(const Fd& fd) { fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK); }

std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  // Each inherited entry is copied unless an override has the same name, which is the text before
  // the first '='. Overrides are appended afterwards, so overriding LANG drops the inherited
  // "LANG=..." and adds "LANG=value" at the end.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

// The pointers point into strings, so strings must outlive the result and must not be changed; the
// trailing nullptr ends argv and envp as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn file actions and attributes for one spawn and destroys both when it goes out of
// scope; it cannot be copied.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Reads what is there; false once the writer closed its end.
bool readAvailable(Fd& fd, std::string& output) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      // Once output holds kMaxProcessOutput bytes, room is 0, and reads go on draining the pipe
      // while keeping nothing. For example, at 1048000 bytes a 16384-byte read keeps only 576.
      size_t room = output.size() < kMaxProcessOutput ? kMaxProcessOutput - output.size() : 0;
      output.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more is there right now, but the writer is still open, so the answer is true.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();  // end of output, or an error that ends it
    return false;
  }
}

// Writes what the child takes; closes our end when everything is written or it stopped reading.
void writeAvailable(Fd& fd, const std::string& input, size_t& written) {
  int flags = 0;
#ifdef MSG_NOSIGNAL
  // Where MSG_NOSIGNAL exists, send returns EPIPE instead of raising SIGPIPE.
  flags = MSG_NOSIGNAL;
#endif
  while (written < input.size()) {
    ssize_t n = ::send(fd.get(), input.data() + written, input.size() - written, flags);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket buffer is full: written and the descriptor stay as they are, and the poll loop
    // calls again on POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // EPIPE and the like: the child does not want the rest
  }
  // Reached when all input is sent or the child refused more; with the parent's copy of the
  // child's end already closed, this gives the child end-of-file on standard input.
  fd.reset();
}

}  // namespace

// The descriptors are made before the spawn so the file actions can name them. All of them carry
// close-on-exec, so the child keeps only the ones duplicated onto 0–2.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options) {
  Fd outRead, outWrite, inOurs, inTheirs;
  if (Error e = makePipe(outRead, outWrite)) return e;
  if (options.input) {
    if (Error e = makeInputSocket(inOurs, inTheirs)) return e;
  }

  SpawnSetup setup;
  if (options.input) {
    posix_spawn_file_actions_adddup2(&setup.actions, inTheirs.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO);
  // Both streams share one pipe, which is why they arrive in the order they were written.
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDERR_FILENO);
  // Signals we ignore or block would stay ignored or blocked in the child.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  // An empty mask means the child starts with no signal blocked.
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStrings;
  argStrings.reserve(args.size() + 1);
  // argv[0] is the program as given, not a resolved path.
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnvironment(options.environment);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The parent closes its copies of the child's ends right away, whether or not the spawn worked;
  // otherwise our write end would keep the output pipe from ever reaching end-of-file.
  outWrite.reset();
  inTheirs.reset();
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return systemError("could not start " + program, rc);

  setNonBlocking(outRead);
  size_t written = 0;
  if (inOurs.valid()) {
    setNonBlocking(inOurs);
    // A first write is made before the loop: input that fits in the socket buffer is sent, and our
    // end is closed at once.
    writeAvailable(inOurs, *options.input, written);
  }

  // A timeout of zero or less means no deadline; deadline is then computed but never read.
  const bool limited = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  ProcessResult result;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // A waitpid failure other than EINTR kills the child and reports the error.
    if (done < 0 && errno != EINTR) {
      int err = errno;
      kill(pid, SIGKILL);
      return systemError("could not wait for " + program, err);
    }
    // The wait is 50 ms while a stream is open and 5 ms when none is, because poll with no
    // descriptors only sleeps and waitpid is what notices the exit.
    auto slice = std::chrono::milliseconds(outRead.valid() || inOurs.valid() ? 50 : 5);
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // At the deadline the child is killed and then reaped with a blocking waitpid, retried on
      // EINTR, so it does not stay a zombie.
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Error("running " + program + " timed out", ErrorKind::Timeout);
      }
      // The slice never runs past the deadline; with 20 ms left, a 50 ms slice becomes 20.
      slice = std::min(slice, left);
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (outRead.valid()) fds[count++] = {outRead.get(), POLLIN, 0};
    if (inOurs.valid()) fds[count++] = {inOurs.get(), POLLOUT, 0};
    // Wakes for output and for room on standard input; the slice catches the exit itself.
    if (poll(fds, count, static_cast<int>(slice.count())) <= 0) continue;
    // Both helpers run on every wake, whichever event fired; on a non-blocking end that is not
    // ready they return at once.
    if (outRead.valid()) readAvailable(outRead, result.output);
    if (inOurs.valid()) writeAvailable(inOurs, *options.input, written);
  }
  // Whatever the program wrote before it exited is in the pipe by now.
  if (outRead.valid()) readAvailable(outRead, result.output);

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A death by signal leaves exitCode at -1, so succeeded() is false.
    result.signal = WTERMSIG(status);
  }
  return result;
}

Error startProcess(const std::string& program, const std::vector<std::string>& args) {
  // A name without '/' is resolved here, before fork, because execve does not search PATH and the
  // forked child should only make async-signal-safe calls.
  const std::optional<std::string> path = program.find('/') == std::string::npos ? findOnPath(program) : program;
  if (!path) return Error("could not start " + program + ": not found on PATH");
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // argv and the empty signal set are also built before fork, so the children only use memory that
  // already exists.
  std::vector<char*> argv = pointers(argStrings);
  sigset_t none;
  sigemptyset(&none);

  const pid_t intermediate = fork();
  if (intermediate < 0) return systemError("could not start " + program, errno);
  if (intermediate == 0) {
    // Only async-signal-safe calls from here to the exec: the parent may have other threads.
    const pid_t child = fork();
    // The intermediate exits at once, with 0 when the grandchild was created and 1 when fork
    // failed; the grandchild loses its parent and is reaped by the system.
    if (child != 0) _exit(child < 0 ? 1 : 0);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A fork keeps our signal mask and our ignored signals, so both are reset here to match what
    // runProcess sets through its spawn attributes.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execve(path->c_str(), argv.data(), environ);
    // _exit rather than exit, so no atexit handlers run and no stdio buffers copied from the
    // parent are flushed.
    _exit(127);
  }
  int status = 0;
  // This wait lasts only as long as the intermediate's fork; an exit status of 0 means the
  // grandchild exists.
  while (waitpid(intermediate, &status, 0) < 0) {
    if (errno != EINTR) return systemError("could not wait for " + program, errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("could not start " + program);
  return {};
}

std::optional<std::string> findOnPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry, as in "a::b" or a leading ':', stands for the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat info {};
    // Only a regular file we may execute counts; a directory with its execute bit set is skipped.
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    // With "/usr/local/bin:/usr/bin", "/usr/local/bin/prog" is tried first, then "/usr/bin/prog"
    // once the first entry and its colon are dropped.
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace wendlo::platform

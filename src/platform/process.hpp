#pragma once
// Runs a program without a shell and collects what it prints (POSIX).
// Used for the key store tools, and for system commands such as launchctl,
// osascript and xdg-open.
//
// Threading: runProcess and startProcess may be called from several threads at once;
// runProcess blocks the calling thread until the program ends (or the time-out kills it).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace wendlo::platform {

struct ProcessOptions {
  // Written to standard input, which is then closed. Without it standard input is /dev/null.
  std::optional<std::string> input;
  // Variables set or replaced in the child's environment; the rest of ours is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child is killed when it runs longer; zero lets it run for as long as it likes.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int exitCode = -1;   // the exit status, or -1 when a signal ended the program
  int signal = 0;      // the signal that ended it, else 0
  std::string output;  // standard output and standard error together, in the order written
  bool succeeded() const { return exitCode == 0; }
};

// Output past this many bytes is read and dropped.
inline constexpr size_t kMaxProcessOutput = 1 << 20;

// Runs program (looked up on PATH unless it contains "/") with args as its arguments.
// A program that ran and failed is a result with its exit code; the Error is for one that
// could not be started or was killed at the time-out (kind Timeout). Collection stops when
// the program exits, so a background child that keeps its output open does not hold us.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options = {});

// Starts program (looked up on PATH unless it contains "/") and returns without waiting for
// it. It runs as the child of a short-lived intermediate, so the system reaps it and it never
// lingers as our zombie; its standard streams are /dev/null. The Error is for one that could
// not be found or started.
Error startProcess(const std::string& program, const std::vector<std::string>& args);

// The full path of an executable program on PATH, or nullopt.
std::optional<std::string> findOnPath(const std::string& program);

}  // namespace wendlo::platform

#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"

namespace wendlo::platform {
namespace {

using namespace std::chrono_literals;

ProcessOptions options(std::optional<std::string> input, std::chrono::milliseconds timeout = {}) {
  ProcessOptions o;
  o.input = std::move(input);
  o.timeout = timeout;
  return o;
}

Result<ProcessResult> sh(const std::string& script, const ProcessOptions& options = {}) {
  return runProcess("sh", {"-c", script}, options);
}

TEST(Process, ArgumentsReachTheProgramUntouched) {
  // No shell in between: spaces, quotes and "$" arrive as they are.
  auto r = runProcess("printf", {"[%s]", "two words", "'q'", "$HOME", ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output, "[two words]['q'][$HOME][]");
}

TEST(Process, CollectsBothStreamsInOrderAndTheExitStatus) {
  auto r = sh("echo out; echo err >&2; echo more; exit 3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->succeeded());
  EXPECT_EQ(r->output, "out\nerr\nmore\n");
}

TEST(Process, FeedsStandardInput) {
  const std::string binary("key\0text\n\xff", 10);
  auto r = runProcess("cat", {}, options(binary));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, binary);

  // Input larger than any pipe buffer while the program answers at the same time.
  const std::string big(3 << 20, 'x');
  r = runProcess("wc", {"-c"}, options(big));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::stoul(r->output), big.size());

  // Output beyond the cap is dropped, but still read, so the program is not stuck.
  r = runProcess("cat", {}, options(big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->output.size(), kMaxProcessOutput);

  // A program that never reads its input must not take us down with SIGPIPE.
  r = runProcess("true", {}, options(big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Process, WithoutInputStandardInputIsEmpty) {
  auto r = runProcess("cat", {}, options(std::nullopt, 10s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "");
}

TEST(Process, EnvironmentOverridesReplaceInheritedValues) {
  ProcessOptions options;
  options.environment = {{"HOME", "/nowhere"}, {"ZVK_PROCESS_TEST", "a b=c"}};
  auto r = sh("printf '%s|%s|' \"$HOME\" \"$ZVK_PROCESS_TEST\"; env | grep -c '^HOME='", options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "/nowhere|a b=c|1\n");
}

TEST(Process, MissingProgramIsAnError) {
  auto r = runProcess("wendlo-no-such-program", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not start wendlo-no-such-program: No such file or directory");
}

TEST(Process, FindsProgramsOnThePath) {
  auto found = findOnPath("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ends_with("/sh")) << *found;
  EXPECT_FALSE(findOnPath("wendlo-no-such-program"));
  EXPECT_FALSE(findOnPath("bin/sh"));
  EXPECT_FALSE(findOnPath(""));
}

TEST(Process, ReportsTheSignalThatEndedTheProgram) {
  auto r = sh("kill -TERM $$");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exitCode, -1);
}

TEST(Process, TimeOutKillsTheProgram) {
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess("sleep", {"20"}, options(std::nullopt, 200ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_EQ(r.error().message(), "running sleep timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, ABackgroundChildKeepingTheOutputOpenDoesNotHoldUs) {
  // What xdg-open does when it starts a browser.
  auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 30 & echo $!", options(std::nullopt, 10s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t background = std::stoi(r->output);
  ASSERT_GT(background, 1);
  kill(background, SIGKILL);
}

TEST(Process, AStartedProgramRunsOnWithoutBeingOurChild) {
  testing::TempFolder folder;
  const std::string done = folder.path() + "/done";
  // It waits for a file that we make only once startProcess has returned.
  ASSERT_FALSE(startProcess(
      "sh", {"-c", "while [ ! -e \"$0.go\" ]; do sleep 0.02; done; echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", done}));
  std::ofstream(done + ".go") << "";
  std::string pid;
  for (int i = 0; i < 500 && pid.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream(done) >> pid;
  }
  ASSERT_FALSE(pid.empty()) << "the program never ran";
  // Neither it nor the intermediate is left for us to reap.
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(startProcess("wendlo-no-such-program", {}).message(),
            "could not start wendlo-no-such-program: not found on PATH");
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // Were SIGPIPE still ignored, "yes" would complain about a broken pipe instead of dying quietly.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  auto r = sh("yes | head -n 1");
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "y\n");
}

// Descriptors must not leak between children started at the same time: a leaked standard
// input would keep another "cat" waiting for an end of input that never comes.
TEST(ProcessConcurrency, ParallelRunsKeepTheirOwnStreams) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 6; ++i) {
        const std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i);
        auto r = runProcess("cat", {}, options(text, 10s));
        if (!r) {
          failures[t] = r.error().message();
        } else if (r->output != text) {
          failures[t] = "got " + r->output;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace wendlo::platform

/*
 * Tests parsing, file reading and replay of input scripts, which hold one JSON object per line.
 * The table test compares the parsed steps and the one-based numbers of the rejected lines, and
 * requires every error to have a message. The file test checks that a missing file is an error,
 * not an empty script. The concurrency test times the replay delays into an input queue. It also
 * checks that closing the stop signal cuts a long delay short, makes replay return false and
 * queues nothing.
 */
#include "app/input_script.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/engine_harness.hpp"

namespace wendlo::app {
namespace {

using engine::InputEvent;
using std::chrono::milliseconds;

// One table row: the script text, the steps it must yield and the line numbers it must report as
// errors, in order.
struct LineCase {
  const char* name;
  const char* text;
  std::vector<InputStep> steps;
  std::vector<size_t> errorLines;
};

TEST(InputScript, ParsesLines) {
  const LineCase cases[] = {
      {"empty", "", {}, {}},
      {"blank, spaces and comments", "\n   \n# {\"kind\":\"key\"}\n  # indented\n", {}, {}},
      {"key press and release",
       "{\"kind\":\"key\",\"key\":65,\"down\":true}\n{\"kind\":\"key\",\"key\":65}",
       {{{.Kind = "key", .Down = true, .Key = 65}}, {{.Kind = "key", .Key = 65}}},
       {}},
      {"every member and a delay",
       "{\"kind\":\"button\",\"x\":5000,\"y\":-3,\"button\":2,\"down\":true,\"delayMs\":250}\n"
       "{\"kind\":\"wheel\",\"delta\":-120}\n{\"kind\":\"move\",\"x\":1,\"y\":2,\"delayMs\":0}",
       {{{.Kind = "button", .X = 5000, .Y = -3, .Button = 2, .Down = true}, milliseconds(250)},
        {{.Kind = "wheel", .Delta = -120}},
        {{.Kind = "move", .X = 1, .Y = 2}}},
       {}},
      {"CRLF endings and keys in any case",
       "{\"KIND\":\"move\",\"X\":7,\"DelayMS\":3}\r\n\r\n",
       {{{.Kind = "move", .X = 7}, milliseconds(3)}},
       {}},
      {"malformed lines are skipped and numbered",
       "not json\n{\"kind\":\"key\",\"key\":13,\"down\":true}\n{\"kind\":\"key\",\"key\":\"13\"}\n"
       "[1,2]\n{\"kind\":\"jump\"}\n{\"key\":13}\n{\"kind\":\"move\",\"delayMs\":-1}\n"
       "{\"kind\":\"key\"} {}\n{\"kind\":\"move\",\"delayMs\":1.5}\n{\"kind\":\"key\",\"key\":13}",
       {{{.Kind = "key", .Down = true, .Key = 13}}, {{.Kind = "key", .Key = 13}}},
       {1, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const InputScript script = parseInputScript(c.text);
    EXPECT_EQ(script.steps, c.steps);
    std::vector<size_t> lines;
    for (const InputScriptError& e : script.errors) {
      lines.push_back(e.line);
      EXPECT_FALSE(e.message.empty());
    }
    EXPECT_EQ(lines, c.errorLines);
  }
}

TEST(InputScript, ReadsAFileAndReportsAMissingOne) {
  testing::TempFolder folder;
  const std::string path = folder.path() + "/keys.jsonl";
  std::ofstream(path) << "# Enter\n{\"kind\":\"key\",\"key\":13,\"down\":true}\nbad\n";
  auto script = readInputScript(path);
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(script->steps.size(), 1u);
  ASSERT_EQ(script->errors.size(), 1u);
  EXPECT_EQ(script->errors[0].line, 3u);
  EXPECT_FALSE(readInputScript(folder.path() + "/missing"));
}

TEST(InputScriptConcurrency, ReplayWaitsEachDelayAndStopsEarly) {
  engine::inputQueue queue(16);
  Signal stop;
  const std::vector<InputStep> steps = {
      {{.Kind = "key", .Down = true, .Key = 65}},
      {{.Kind = "key", .Key = 65}, milliseconds(60)},
  };
  const auto start = std::chrono::steady_clock::now();
  // The second step's 60 ms delay makes replay take at least that long; true answers a replay that
  // reached its end.
  EXPECT_TRUE(replayInputScript(steps, queue, stop));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(60));
  // The queue is closed before reading, and the two events come out in the order they were
  // replayed.
  queue.close();
  EXPECT_EQ(queue.pop()->Key, 65);
  EXPECT_FALSE(queue.pop()->Down);

  // A stop during a long delay ends the replay promptly, before the delayed event.
  engine::inputQueue other(16);
  // The only event waits 60 s, and the stopper closes stop after 30 ms.
  const std::vector<InputStep> slow = {{{.Kind = "key", .Down = true, .Key = 66}, std::chrono::seconds(60)}};
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(30));
    stop.close();
  });
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(replayInputScript(slow, other, stop));
  // A bound of 10 s leaves room for slow machines and is still far below the 60 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  stopper.join();
  other.close();
  // The delayed event was never queued, so the closed queue gives nothing.
  EXPECT_FALSE(other.pop());
}

}  // namespace
}  // namespace wendlo::app

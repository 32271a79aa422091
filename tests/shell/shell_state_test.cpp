#include "shell/shell_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wendlo::shell {
namespace {

ShellState::Texts startTexts() { return {"Starting Internet access…", "Not connected", "------", ""}; }

std::shared_ptr<const engine::RemoteFrame> aFrame() {
  auto frame = std::make_shared<engine::RemoteFrame>();
  frame->Width = 2;
  frame->Height = 1;
  frame->BGRA.assign(8, 255);
  return frame;
}

TEST(ShellState, CallbacksStoreAndRaiseTheFlags) {
  ShellState state(startTexts());
  int hops = 0;
  engine::EngineCallbacks cb = state.callbacks([&] { ++hops; });

  cb.Status("host", "Ready on this network");
  cb.Status("client", "Connecting…");
  cb.PairCode("123-456", {});
  EXPECT_TRUE(state.takeUiDirty());
  EXPECT_FALSE(state.takeUiDirty()) << "taking the flag clears it";
  EXPECT_EQ(state.texts().hostStatus, "Ready on this network");
  EXPECT_EQ(state.texts().clientStatus, "Connecting…");
  EXPECT_EQ(state.texts().pairCode, "123-456");

  cb.ClientConnection(true, "Studio");
  cb.Frame(aFrame());
  EXPECT_EQ(hops, 1);
  EXPECT_EQ(state.connectedName(), "Studio");
  EXPECT_TRUE(state.takeFrameDirty());
  const ShellState::FrameUpdate first = state.takeFrame();
  ASSERT_NE(first.frame, nullptr);
  EXPECT_TRUE(first.damage.everywhere()) << "a first picture is painted whole";
  EXPECT_TRUE(state.takeFrame().damage.none()) << "taking the frame starts the damage over";

  cb.ClientConnection(false, "");
  EXPECT_EQ(state.connectedName(), "");
  const ShellState::FrameUpdate gone = state.takeFrame();
  EXPECT_EQ(gone.frame, nullptr) << "the last picture goes with the connection";
  EXPECT_TRUE(gone.damage.everywhere()) << "and the view is painted blank";
  EXPECT_TRUE(state.takeUiDirty());
  EXPECT_TRUE(state.takeFrameDirty());
}

// The engine's tasks report while the main thread's tick reads; every change is seen.
TEST(ShellStateConcurrency, ReportsFromTasksWhileTheTickReads) {
  ShellState state(startTexts());
  engine::EngineCallbacks cb = state.callbacks({});
  std::atomic<bool> done{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        cb.Status(t == 0 ? "host" : "client", std::to_string(i));
        cb.Frame(aFrame());
        cb.ClientConnection(i % 2 == 0, "Studio");
      }
    });
  }
  std::thread tick([&] {
    while (!done.load()) {
      if (state.takeUiDirty()) (void)state.texts();
      if (state.takeFrameDirty()) (void)state.takeFrame();
    }
  });
  for (auto& r : reporters) r.join();
  done.store(true);
  tick.join();
  EXPECT_EQ(state.texts().hostStatus, "1999");
}

}  // namespace
}  // namespace wendlo::shell

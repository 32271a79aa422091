/*
 * Tests inputQueue, the blocking queue between incoming remote input and the worker that sends it
 * on. A push merges a move into a move already at the tail. Once the pending count passes the
 * limit, the queue drops every move but the newest and keeps all other events in order. pop blocks
 * until an event arrives or the queue is closed; after close it hands out what remains and then
 * returns nullopt, which is how runInputWorker ends. processInputQueue gives one shared queue.
 */
#include "engine/input/input_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace wendlo::engine {
namespace {

InputEvent move(int64_t x) { return {.Kind = "move", .X = x, .Y = x}; }
InputEvent key(int64_t code) { return {.Kind = "key", .Down = true, .Key = code}; }
InputEvent button(bool down) { return {.Kind = "button", .Button = 1, .Down = down}; }

// Closes the queue and takes everything it still holds.
std::vector<InputEvent> drain(inputQueue& q) {
  // Closing first makes pop return nullopt once the queue is empty, instead of blocking forever.
  q.close();
  std::vector<InputEvent> out;
  while (auto e = q.pop()) out.push_back(*e);
  return out;
}

struct QueueCase {
  const char* name;
  int64_t limit;
  std::vector<InputEvent> pushed;
  std::vector<InputEvent> expected;
};

TEST(InputQueue, CoalescingAndLimit) {
  const QueueCase cases[] = {
      {"moves in a row keep the last", 1024, {move(1), move(2), move(3)}, {move(3)}},
      {"no merge across another kind", 1024, {move(1), button(true), move(2)}, {move(1), button(true), move(2)}},
      {"merged move stays at the tail", 1024, {key(65), move(1), move(2)}, {key(65), move(2)}},
      {"discrete events never merge",
       1024,
       {key(65), key(65), button(true), button(false)},
       {key(65), key(65), button(true), button(false)}},
      // Past the limit only the newest move survives; the order of the rest stays.
      {"over the limit drops older moves",
       4,
       {move(1), key(1), move(2), key(2), key(3)},
       {key(1), move(2), key(2), key(3)}},
      {"over the limit keeps a move that is not last",
       3,
       {move(1), key(1), move(2), key(2), key(3), key(4)},
       {key(1), move(2), key(2), key(3), key(4)}},
      {"over the limit without moves keeps everything",
       2,
       {key(1), key(2), key(3), key(4)},
       {key(1), key(2), key(3), key(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inputQueue q(c.limit);
    // With limit 4, the fifth push (key 3) takes the count to 5, so move 1 is dropped and move 2,
    // the newest move, stays in its place.
    for (const auto& e : c.pushed) q.push(e);
    EXPECT_EQ(drain(q), c.expected);
  }
}

TEST(InputQueue, FullQueueDropsOnlyTheStaleMove) {
  inputQueue q(kInputQueueLimit);
  // i % 255 + 1 keeps codes in 1 to 255, and 1024 keys fill the queue exactly with no move to
  // drop.
  for (int i = 0; i < 1024; ++i) q.push(key(i % 255 + 1));
  q.push(move(1));
  q.push(key(7));
  q.push(move(2));  // 1027 pending: the first move goes
  auto got = drain(q);
  ASSERT_EQ(got.size(), 1026u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(got[i], key(i % 255 + 1)) << i;
  EXPECT_EQ(got[1024], key(7));
  EXPECT_EQ(got[1025], move(2));
}

TEST(InputQueue, KeysBeyondTheLimitStay) {
  inputQueue q(kInputQueueLimit);
  // 1100 keys exceed the limit, but there is no move to drop, so the queue grows past it.
  for (int i = 0; i < 1100; ++i) q.push(key(i % 255 + 1));
  EXPECT_EQ(drain(q).size(), 1100u);
}

TEST(InputQueue, CloseDrainsThenStops) {
  inputQueue q(kInputQueueLimit);
  q.push(key(1));
  q.push(move(5));
  q.close();
  q.push(key(2));  // ignored
  ASSERT_EQ(q.pop(), key(1));
  ASSERT_EQ(q.pop(), move(5));
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(InputQueue, ProcessQueueIsOne) { EXPECT_EQ(&processInputQueue(), &processInputQueue()); }

TEST(InputQueueConcurrency, PopWaitsForPushAndClose) {
  inputQueue q(kInputQueueLimit);
  auto first = std::async(std::launch::async, [&] { return q.pop(); });
  // A pop still pending after 50 ms shows that it blocks on an empty open queue.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  q.push(key(9));
  EXPECT_EQ(first.get(), key(9));

  auto second = std::async(std::launch::async, [&] { return q.pop(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  q.close();
  EXPECT_EQ(second.get(), std::nullopt);
}

TEST(InputQueueConcurrency, WorkerDeliversEveryDiscreteEventInOrder) {
  inputQueue q(8);  // small, so trimming happens while the worker runs
  std::vector<InputEvent> sent;
  std::thread worker([&] {
    runInputWorker(q, [&](const InputEvent& e) {
      sent.push_back(e);
      return Error("not connected");  // ignored: the worker goes on
    });
  });
  std::vector<InputEvent> keys;
  for (int i = 1; i <= 2000; ++i) {
    // The pushes outrun the worker, so many moves merge or are trimmed. All keys must still arrive
    // in order, and the moves that do arrive keep rising.
    q.push(move(i));
    if (i % 3 == 0) {
      q.push(key(i % 255 + 1));
      keys.push_back(key(i % 255 + 1));
    }
  }
  q.push(move(99999));
  q.close();
  worker.join();

  std::vector<InputEvent> sentKeys;
  int64_t lastX = -1;
  for (const auto& e : sent) {
    if (e.Kind == "key") {
      sentKeys.push_back(e);
    } else {
      EXPECT_GT(e.X, lastX);  // moves never go back in time
      lastX = e.X;
    }
  }
  EXPECT_EQ(sentKeys, keys);
  ASSERT_FALSE(sent.empty());
  // The final move can never be merged away, since nothing follows it.
  EXPECT_EQ(sent.back(), move(99999));
}

TEST(InputQueueConcurrency, WorkerWithoutSendJustDrains) {
  inputQueue q(kInputQueueLimit);
  q.push(key(1));
  q.close();
  // A null send is allowed: the worker still pops the pending key and returns once the closed
  // queue is empty.
  std::thread worker([&] { runInputWorker(q, nullptr); });
  worker.join();
  EXPECT_EQ(q.pop(), std::nullopt);
}

}  // namespace
}  // namespace wendlo::engine

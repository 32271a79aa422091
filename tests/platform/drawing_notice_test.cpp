// The drawing notice: an armed signal closes at the first drawing the waiter may not have
// seen, at once when one came already, and always once the backend can no longer tell.

#include "platform/drawing_notice.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace wendlo::platform {
namespace {

TEST(DrawingNoticeTest, ClosesTheArmedSignalAtTheFirstDrawingAfterWhatWasSeen) {
  DrawingNotice notice;
  auto first = std::make_shared<Signal>();
  notice.arm(notice.count(), first);
  EXPECT_FALSE(first->isClosed());
  notice.noticed();
  EXPECT_TRUE(first->isClosed());
  EXPECT_EQ(notice.count(), 1u);

  auto late = std::make_shared<Signal>();
  notice.arm(0, late);
  EXPECT_TRUE(late->isClosed()) << "a drawing came after the count the waiter saw";

  auto replaced = std::make_shared<Signal>();
  auto current = std::make_shared<Signal>();
  notice.arm(1, replaced);
  notice.arm(1, current);
  notice.noticed();
  EXPECT_TRUE(current->isClosed());
  EXPECT_FALSE(replaced->isClosed()) << "only the last armed signal is told";
}

TEST(DrawingNoticeTest, BlindWakesEveryWaiterFromNowOn) {
  DrawingNotice notice;
  auto waiting = std::make_shared<Signal>();
  notice.arm(0, waiting);
  notice.blind();
  EXPECT_TRUE(waiting->isClosed());
  auto later = std::make_shared<Signal>();
  notice.arm(notice.count(), later);
  EXPECT_TRUE(later->isClosed());
}

}  // namespace
}  // namespace wendlo::platform

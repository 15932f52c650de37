#include "core/base/clock.h"

#include <gtest/gtest.h>

namespace holdra {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepAdvancesBothClocksAndIsRecorded) {
  ManualClock clock;
  auto wall = clock.now();
  auto mono = clock.monotonic();
  clock.sleep_for(5s);
  clock.advance(1s);
  clock.sleep_for(250ms);
  EXPECT_EQ(clock.now() - wall, 6250ms);
  EXPECT_EQ(clock.monotonic() - mono, 6250ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 250ms}));
  EXPECT_EQ(clock.total_slept(), 5250ms);
}

}  // namespace
}  // namespace holdra

#include "transfer/transfer_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace {

using vesk::platform::DisableHighResolutionForTesting;
using vesk::platform::SetMillisecondClockForTesting;

// Runs the clock on a hand-moved millisecond clock (no high-resolution counter) for one test.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    DisableHighResolutionForTesting(true);
    SetMillisecondClockForTesting([this] { return m_nNow.load(); });
  }
  void TearDown() override {
    SetMillisecondClockForTesting(nullptr);
    DisableHighResolutionForTesting(false);
  }
  void Set(uint32_t now) { m_nNow.store(now); }
  void Advance(uint32_t ms) { m_nNow.store(m_nNow.load() + ms); }

  std::atomic<uint32_t> m_nNow{1000};
};

TEST_F(ManualClock, ElapsedSecondsTruncatesAtWholeSeconds) {
  CTransferClock clock;
  clock.Start(1);
  EXPECT_EQ(clock.ElapsedSeconds(), 0);
  struct {
    uint32_t after;
    int64_t seconds;
  } const cases[] = {{1, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {60'000, 60}, {60'999, 60}};
  for (const auto& c : cases) {
    Set(1000 + c.after);
    EXPECT_EQ(clock.ElapsedSeconds(), c.seconds) << c.after;
  }
}

TEST_F(ManualClock, OneWrapOfTheMillisecondClockIsHandled) {
  Set(UINT32_MAX - 499);  // 500 ms before the wrap
  CTransferClock clock;
  clock.Start(1);
  Set(1500);  // 2000 ms later, after the wrap
  EXPECT_EQ(clock.ElapsedSeconds(), 2);
  EXPECT_EQ(clock.Rate(4'000'000), 2'000'000);
}

TEST_F(ManualClock, RestartMovesTheStartPointOnly) {
  CTransferClock clock;
  clock.Start(1);
  Advance(5000);
  clock.Restart();
  EXPECT_EQ(clock.ElapsedSeconds(), 0);
  Advance(3000);
  EXPECT_EQ(clock.ElapsedSeconds(), 3);
  EXPECT_EQ(clock.Rate(3000), 1000);  // still mode 1: total over time since the (new) start
}

TEST_F(ManualClock, RateModeZeroMeasuresSinceThePreviousCall) {
  CTransferClock clock;
  clock.Start(0);
  Advance(2000);
  EXPECT_EQ(clock.Rate(1'000'000), 500'000);
  Advance(2000);
  EXPECT_EQ(clock.Rate(3'000'000), 1'000'000);
  // The clock has not moved since the previous call: the difference, undivided.
  EXPECT_EQ(clock.Rate(3'500'000), 500'000);
  EXPECT_EQ(clock.Rate(3'500'000), 0);
  Advance(250);
  EXPECT_EQ(clock.Rate(3'600'000), 400'000);  // 100,000 bytes in 0.25 s
}

TEST_F(ManualClock, RateModeOneAveragesSinceTheStart) {
  CTransferClock clock;
  clock.Start(1);
  Advance(2500);
  EXPECT_EQ(clock.Rate(5'000'000), 2'000'000);
  // The start point stays: another 2.5 s later the average covers all 5 s.
  Advance(2500);
  EXPECT_EQ(clock.Rate(5'000'000), 1'000'000);
  EXPECT_EQ(clock.ElapsedSeconds(), 5);
  // Truncated toward zero.
  Advance(1000);
  EXPECT_EQ(clock.Rate(1'000'000), 166'666);
}

TEST_F(ManualClock, StartClearsTheLastTotal) {
  CTransferClock clock;
  clock.Start(0);
  Advance(1000);
  EXPECT_EQ(clock.Rate(700), 700);
  clock.Start(0);
  Advance(1000);
  EXPECT_EQ(clock.Rate(700), 700);
}

TEST_F(ManualClock, ATotalBelowTheLastOneIsNoProgress) {
  CTransferClock clock;
  clock.Start(0);
  Advance(1000);
  EXPECT_EQ(clock.Rate(1000), 1000);
  Advance(1);
  // Not the wrapped unsigned difference: nothing was gained.
  EXPECT_EQ(clock.Rate(10), 0);
  EXPECT_EQ(clock.Rate(5), 0);  // also before the clock moves
  // Later calls measure from the lower total.
  Advance(1000);
  EXPECT_EQ(clock.Rate(505), 500);
  // Mode 1 divides the total itself, kept inside the 64-bit range.
  clock.Start(1);
  Advance(1);
  EXPECT_EQ(clock.Rate(UINT64_MAX), INT64_MAX);
}

TEST(TransferClockCounter, UsesTheHighResolutionCounter) {
  ASSERT_GT(vesk::platform::HighResolutionFrequency(), 0);
  CTransferClock clock;
  clock.Start(1);
  EXPECT_EQ(clock.ElapsedSeconds(), 0);
  // Any real elapsed time is positive and small, so a large total gives a large rate.
  vesk::platform::SleepMilliseconds(20);
  const int64_t rate = clock.Rate(1'000'000);
  EXPECT_GT(rate, 0);
  EXPECT_LE(rate, 1'000'000 * 50);  // at most the rate of 20 ms
  EXPECT_EQ(clock.ElapsedSeconds(), 0);
}

TEST(TransferClockCounter, ModeZeroRestartsFromEachCall) {
  CTransferClock clock;
  clock.Start(0);
  vesk::platform::SleepMilliseconds(5);
  EXPECT_GT(clock.Rate(100'000), 0);
  vesk::platform::SleepMilliseconds(5);
  // No new bytes since the previous call.
  EXPECT_EQ(clock.Rate(100'000), 0);
}

// A watchdog reads a clock while its owner starts it again: every reading is a time since one of the starts.
TEST(TransferClockCounter, StartingAgainNeverShowsAHalfSetClock) {
  CTransferClock clock;
  clock.Start(1);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest{0};
  std::thread watchdog([&] {
    while (!stop.load()) {
      const int64_t seconds = clock.ElapsedSeconds();
      if (seconds > longest.load()) longest = seconds;
    }
  });
  for (int i = 0; i < 200'000; ++i) clock.Start(1);
  stop = true;
  watchdog.join();
  // A reading against a cleared start point would be the system's whole up time.
  EXPECT_LT(longest.load(), 10);
}

}  // namespace

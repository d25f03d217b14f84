// CRateLimiter: the booking schedule on a given clock (no threads), the rate that workers sharing one
// limiter see together, and stop requests that end a wait.
#include "transfer/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

// Reaches the booking steps with a clock of the test's own.
class CRateLimiterTestPeer {
 public:
  using Clock = CRateLimiter::Clock;
  static Clock::time_point Reserve(CRateLimiter& limiter, int64_t bytes, Clock::time_point now) {
    return limiter.Reserve(bytes, now);
  }
  static void GiveBack(CRateLimiter& limiter, int64_t bytes, Clock::time_point now) {
    limiter.GiveBack(bytes, now);
  }
  // Waiters then look at their stop predicate only when woken.
  static void LookOnlyWhenWoken(CRateLimiter& limiter) { limiter.m_stopCheck = std::chrono::hours(1); }
};

namespace {

using Peer = CRateLimiterTestPeer;
using Clock = CRateLimiter::Clock;
using std::chrono::milliseconds;

int64_t MillisecondsAfter(Clock::time_point due, Clock::time_point base) {
  return std::chrono::duration_cast<milliseconds>(due - base).count();
}

TEST(RateLimiterSchedule, BlocksPassAtTheRateAfterABurstOfFiftyMilliseconds) {
  // At 1,000,000 bytes per second a millisecond is 1,000 bytes; the burst is 50,000 bytes.
  struct Booking {
    int64_t atMs;    // when the bytes are asked for, after the start
    int64_t bytes;
    int64_t dueMs;   // when they may pass, after the start
  };
  const struct {
    const char* name;
    std::vector<Booking> bookings;
  } cases[] = {
      {"a first block within the burst passes at once", {{0, 50'000, 0}}},
      {"what lies beyond the burst waits for its time", {{0, 50'000, 0}, {0, 30'000, 30}, {0, 20'000, 50}}},
      {"a block larger than the burst waits for its own excess", {{0, 250'000, 200}}},
      {"later askers queue behind earlier bookings", {{0, 100'000, 50}, {10, 10'000, 60}, {20, 10'000, 70}}},
      {"an idle bucket saves no more than the burst", {{0, 10'000, 0}, {10'000, 60'000, 10'010}}},
      {"a steady stream at the rate never waits", {{0, 1'000, 0}, {1, 1'000, 1}, {2, 1'000, 2}, {3, 1'000, 3}}},
  };
  for (const auto& c : cases) {
    CRateLimiter limiter(1'000'000);
    const Clock::time_point start = Clock::now();
    for (const Booking& booking : c.bookings) {
      const Clock::time_point due = Peer::Reserve(limiter, booking.bytes, start + milliseconds(booking.atMs));
      EXPECT_EQ(MillisecondsAfter(due, start), booking.dueMs) << c.name << ", block of " << booking.bytes;
    }
  }
}

TEST(RateLimiterSchedule, BytesGivenBackFreeTheirTimeForTheNextAsker) {
  CRateLimiter limiter(1'000'000);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(MillisecondsAfter(Peer::Reserve(limiter, 1'000'000, start), start), 950);
  Peer::GiveBack(limiter, 1'000'000, start + milliseconds(5));
  EXPECT_EQ(MillisecondsAfter(Peer::Reserve(limiter, 40'000, start + milliseconds(5)), start), 5);
}

TEST(RateLimiter, NoLimitPassesEverythingWithoutAskingTheStopPredicate) {
  for (const int64_t rate : {int64_t{0}, int64_t{-5}}) {
    CRateLimiter limiter(rate);
    EXPECT_FALSE(limiter.IsLimited());
    int asked = 0;
    EXPECT_TRUE(limiter.Acquire(int64_t{1} << 40, [&asked] { return ++asked > 0; })) << rate;
    EXPECT_EQ(asked, 0) << rate;
  }
}

TEST(RateLimiter, WorkersSharingOneLimiterTogetherKeepToTheRate) {
  // Four workers ask for 16 KiB blocks as fast as they can, for about 300 ms, at 4,000,000 bytes per second.
  constexpr int64_t kRate = 4'000'000;
  constexpr int64_t kBlock = 16384;
  CRateLimiter limiter(kRate);
  std::atomic<int64_t> passed{0};
  std::atomic<bool> over{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!over && limiter.Acquire(kBlock, [&] { return over.load(); })) passed += kBlock;
    });
  }
  std::this_thread::sleep_for(milliseconds(300));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t seen = passed.load();
  over = true;
  limiter.Wake();
  for (std::thread& worker : workers) worker.join();
  // Never more than the rate allows plus the burst and the block each worker may have taken at the end;
  // and, however loaded the machine, a good part of it.
  const double allowed = kRate * seconds + kRate * 0.05 + 4 * kBlock;
  EXPECT_LE(seen, allowed) << seconds << " s";
  EXPECT_GE(seen, kRate * seconds / 4) << seconds << " s";
}

TEST(RateLimiter, StopEndsAWaitWithOrWithoutWake) {
  // A wait of about 1,000 seconds; the stop comes in various ways, and the waiter must end well within the
  // bound of the test.
  const struct {
    const char* name;
    bool stopFirst;  // raised before the waiter starts
    bool wake;       // Wake is called after raising it
  } cases[] = {
      {"raised before the wait", true, false},
      {"raised during the wait and woken", false, true},
      {"raised during the wait, seen at the next look", false, false},
  };
  for (const auto& c : cases) {
    CRateLimiter limiter(1000);
    std::atomic<bool> stop{c.stopFirst};
    std::atomic<bool> waiting{false};
    auto waiter = std::async(std::launch::async, [&] {
      waiting = true;
      return limiter.Acquire(1'000'000, [&] { return stop.load(); });
    });
    while (!waiting) std::this_thread::yield();
    if (!c.stopFirst) {
      std::this_thread::sleep_for(milliseconds(20));
      stop = true;
      if (c.wake) limiter.Wake();
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_FALSE(waiter.get()) << c.name;
  }
}

TEST(RateLimiter, StopRaisedAtAnyMomentIsNeverLost) {
  // Stop and Wake come at every point of a waiter's path, from just before its first look to deep in its
  // wait. Waiters look at the predicate only when woken here, so a lost wake-up would hold one for an hour.
  CRateLimiter limiter(1000);
  Peer::LookOnlyWhenWoken(limiter);
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> stop{false};
    auto waiter = std::async(std::launch::async, [&] { return limiter.Acquire(100'000, [&] { return stop.load(); }); });
    // A spin on the processor, not through the scheduler: the moments stay spread however busy the machine is.
    std::atomic<int> spins{0};
    while (spins.fetch_add(1, std::memory_order_relaxed) < round * 500) {
    }
    stop = true;
    limiter.Wake();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
    EXPECT_FALSE(waiter.get()) << round;
  }
}

}  // namespace

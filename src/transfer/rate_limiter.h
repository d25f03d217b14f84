// Bandwidth limit of one job: a token bucket in bytes per second, shared by all the job's workers and both
// transfer kinds. A worker asks for each block before it moves it (Acquire) and goes on at the moment the
// bucket allows; a limit of 0 lets everything pass at once without taking a lock.
//
// The bucket is kept as the time at which it would be empty again (the next free moment): a block books
// its share of time behind the blocks booked before it, so workers pass in the order they asked and the
// long-term rate is exact however the blocks are sized. The bucket may run ahead of the clock by kBurst
// (a short burst after a pause), never more, so an idle job saves no credit. The rate is fixed for the
// limiter's life.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class CRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // How far the bucket may run ahead of the clock.
  static constexpr std::chrono::milliseconds kBurst{50};
  // Longest wait between two looks at a waiter's stop predicate.
  static constexpr std::chrono::milliseconds kStopCheck{100};

  // A rate of 0 (or below) is no limit.
  explicit CRateLimiter(int64_t bytesPerSecond);
  CRateLimiter(const CRateLimiter&) = delete;
  CRateLimiter& operator=(const CRateLimiter&) = delete;

  // Waits until `bytes` may pass and books them; true then. Returns false at once when `stopRequested()`
  // turns true (looked at before the wait, after every Wake and at least every kStopCheck while waiting);
  // the bytes of a stopped wait are given back. Never a busy loop: the wait is a condition variable's.
  bool Acquire(int64_t bytes, const std::function<bool()>& stopRequested);
  // Wakes every waiter so that it looks at its stop predicate again.
  void Wake();

  int64_t BytesPerSecond() const { return m_nRate; }
  // Bytes let through so far (none are counted without a limit).
  int64_t BytesPassed() const { return m_nPassed.load(); }
  bool IsLimited() const { return m_nRate > 0; }

 private:
  friend class CRateLimiterTestPeer;

  // Books bytes asked for at now and gives the moment they may pass (now or later). Under m_cs.
  Clock::time_point Reserve(int64_t bytes, Clock::time_point now);
  // Takes back the share of a booking that was not used. Under m_cs.
  void GiveBack(int64_t bytes, Clock::time_point now);
  // Time that bytes take at the rate.
  Clock::duration Cost(int64_t bytes) const;

  const int64_t m_nRate;
  std::mutex m_cs;
  std::condition_variable m_cv;
  Clock::time_point m_nextFree{};  // under m_cs
  uint64_t m_nWakes = 0;           // under m_cs; counts Wake calls
  Clock::duration m_stopCheck = kStopCheck;
  std::atomic<int64_t> m_nPassed{0};
};

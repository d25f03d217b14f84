#include "transfer/rate_limiter.h"

#include <algorithm>

CRateLimiter::CRateLimiter(int64_t bytesPerSecond) : m_nRate(bytesPerSecond > 0 ? bytesPerSecond : 0) {}

CRateLimiter::Clock::duration CRateLimiter::Cost(int64_t bytes) const {
  // In 128 bits: bytes times a billion leaves the 64-bit range for blocks past 9 GB.
  const __int128 nanoseconds = static_cast<__int128>(bytes) * 1'000'000'000 / m_nRate;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds)));
}

CRateLimiter::Clock::time_point CRateLimiter::Reserve(int64_t bytes, Clock::time_point now) {
  // An idle bucket holds the burst and no more: its empty moment is never earlier than now.
  m_nextFree = std::max(m_nextFree, now) + Cost(bytes);
  // The bytes pass once the bucket's empty moment lies no further than the burst ahead of the clock.
  return std::max(now, m_nextFree - kBurst);
}

void CRateLimiter::GiveBack(int64_t bytes, Clock::time_point now) {
  m_nextFree = std::max(m_nextFree - Cost(bytes), now);
}

bool CRateLimiter::Acquire(int64_t bytes, const std::function<bool()>& stopRequested) {
  if (m_nRate == 0 || bytes <= 0) return true;
  const auto stopped = [&stopRequested] { return stopRequested && stopRequested(); };
  std::unique_lock<std::mutex> lock(m_cs);
  // Wake calls are counted from before each look at the predicate, so a stop raised and woken just after
  // a look still ends the next wait at once.
  uint64_t seen = m_nWakes;
  // The predicate runs without the lock: it may well take locks of its own, or call Wake.
  lock.unlock();
  if (stopped()) return false;
  lock.lock();
  const Clock::time_point due = Reserve(bytes, Clock::now());
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= due) {
      m_nPassed += bytes;
      return true;
    }
    m_cv.wait_until(lock, std::min(due, now + m_stopCheck), [&] { return m_nWakes != seen; });
    seen = m_nWakes;
    lock.unlock();
    const bool stop = stopped();
    lock.lock();
    if (stop) {
      GiveBack(bytes, Clock::now());
      return false;
    }
  }
}

void CRateLimiter::Wake() {
  {
    std::lock_guard<std::mutex> guard(m_cs);
    ++m_nWakes;
  }
  m_cv.notify_all();
}

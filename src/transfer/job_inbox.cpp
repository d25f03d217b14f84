/*
 * Counts wakes and lets waiters sleep until the count moves or time runs out.
 */
#include "transfer/job_inbox.h"

uint64_t JobSignal::Generation() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nGeneration;
}

uint64_t JobSignal::WaitForChange(uint64_t seen, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate keeps a spurious wake-up from ending the wait.
  m_cv.wait_until(lock, deadline, [&] { return m_nGeneration != seen; });
  return m_nGeneration;
}

JobSignal* JobSignal::WakeLocked() {
  ++m_nGeneration;
  m_cv.notify_all();
  return m_pObserver.load();
}

// How the threads of an upload job meet: whoever changes something another thread may be waiting for (a
// worker's state, the queue, a pause, a stop, an end flag) calls Notify; a waiter waits until its condition
// holds, woken by the next Notify. Every Notify moves a generation counter under the signal's lock after the
// writer's change; a waiter reads the generation before it looks at its condition and sleeps only while the
// generation is still the one it read, so no wake-up is lost, and the condition may read anything (atomics,
// values under other locks) without holding the signal's lock.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CUploadSignal {
 public:
  using Clock = std::chrono::steady_clock;

  // Wakes every waiter of this signal and of the observer (another signal that follows this one, or null).
  void Notify() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      ++m_nGeneration;
    }
    m_cv.notify_all();
    if (CUploadSignal* observer = m_pObserver.load()) observer->Notify();
  }

  // Waits until condition() holds or the deadline passes; the condition's value at the end. The condition
  // is looked at without this signal's lock (it may take other locks): the generation read before each look
  // tells whether something happened meanwhile.
  template <typename Condition>
  bool WaitUntil(Clock::time_point deadline, Condition condition) {
    for (;;) {
      const uint64_t seen = Generation();
      if (condition()) return true;
      if (Clock::now() >= deadline) return false;
      WaitForChange(seen, deadline);
    }
  }

  // Waits until condition() holds, however long that takes, waking to look again at least every second (a
  // bound on every single wait, in case a writer forgot to notify).
  template <typename Condition>
  void Wait(Condition condition) {
    while (!WaitUntil(Clock::now() + std::chrono::seconds(1), condition)) {
    }
  }

  // Waits until the generation differs from seen or the deadline passes; the current generation. Lets a
  // waiter look at its condition without holding this signal's lock (it reads the generation first, looks,
  // and waits only if nothing happened since).
  uint64_t WaitForChange(uint64_t seen, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_until(lock, deadline, [&] { return m_nGeneration != seen; });
    return m_nGeneration;
  }
  uint64_t Generation() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nGeneration;
  }

  // The observer must outlive this signal (or be taken away before it goes).
  void SetObserver(CUploadSignal* observer) { m_pObserver = observer; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_nGeneration = 0;
  std::atomic<CUploadSignal*> m_pObserver{nullptr};
};

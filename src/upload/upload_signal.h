// How the threads of an upload job meet: whoever changes something another thread may be waiting for (a
// worker's state, the queue, a pause, a stop, an end flag) calls Notify; a waiter waits until its condition
// holds, woken by the next Notify. The condition may read atomics written without the signal's lock: Notify
// takes the lock after the write, so a waiter that has just found the condition false is already waiting
// when the notification comes, and no wake-up is lost.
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

  // Waits until condition() holds or the deadline passes; the condition's value at the end.
  template <typename Condition>
  bool WaitUntil(Clock::time_point deadline, Condition condition) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_until(lock, deadline, condition);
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

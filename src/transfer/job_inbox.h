// Where the threads of a job meet. JobSignal is one mutex, one condition variable and a generation counter;
// JobInbox<Event> adds the list of events posted to the job's scheduler. Whoever changes something another
// thread waits for wakes the signal (or posts) after the change; every wake moves the generation under the
// mutex and wakes the waiters before the mutex is released, so a waiter that looked at its condition just
// before is still woken (no wake-up is lost), and a waiter that may free the signal once it sees the change
// never sees it while the waking thread still touches the signal.
//
// A waiter looks at its condition in one of two ways:
//  - WaitUntil: under the mutex, for conditions on what ChangeAndWake changes (or on atomics);
//  - WaitUnlocked and Wait: without the mutex, for conditions that take other locks. The generation read
//    before each look tells whether something happened meanwhile; the waiter sleeps only while it has not
//    moved.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class JobSignal {
 public:
  using Clock = std::chrono::steady_clock;

  JobSignal() = default;
  JobSignal(const JobSignal&) = delete;
  JobSignal& operator=(const JobSignal&) = delete;

  // Wakes every waiter of this signal, then those of the observer.
  void Wake() { ChangeAndWake([] {}); }

  // Makes a change under the mutex and wakes every waiter before the mutex is released, then wakes the
  // observer (read before the release: this signal is not touched once a waiter can see the change).
  template <typename Change>
  void ChangeAndWake(Change change) {
    JobSignal* observer = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      change();
      observer = WakeLocked();
    }
    if (observer != nullptr) observer->Wake();
  }

  // Waits until condition holds or the deadline has passed; condition is looked at under the mutex, again
  // after every wake. Returns what condition says at the end.
  template <typename Condition>
  bool WaitUntil(Clock::time_point deadline, Condition condition) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitHolding(lock, deadline, condition);
  }

  // Waits until condition holds or the deadline has passed; condition is looked at without the mutex (it
  // may take other locks). Returns what condition says at the end.
  template <typename Condition>
  bool WaitUnlocked(Clock::time_point deadline, Condition condition) {
    for (;;) {
      const uint64_t seen = Generation();
      if (condition()) return true;
      if (Clock::now() >= deadline) return false;
      WaitForChange(seen, deadline);
    }
  }

  // Waits until condition holds, however long that takes, looking again at least every second (a bound on
  // every single wait, in case a writer forgot to wake); condition is looked at without the mutex.
  template <typename Condition>
  void Wait(Condition condition) {
    while (!WaitUnlocked(Clock::now() + kLookAgain, condition)) {
    }
  }

  // Wakes counted since the signal was made: a waiter that remembers the count sees any later change.
  uint64_t Generation();
  // Waits until the generation differs from seen or the deadline has passed; the generation then.
  uint64_t WaitForChange(uint64_t seen, Clock::time_point deadline);

  // Another signal woken after each wake of this one, or null. The observer must outlive this signal (or be
  // taken away before it goes).
  void SetObserver(JobSignal* observer) { m_pObserver = observer; }

 protected:
  static constexpr std::chrono::seconds kLookAgain{1};

  // Moves the generation and wakes every waiter; the caller holds the mutex. The observer to wake next.
  JobSignal* WakeLocked();
  // WaitUntil for a caller that holds the mutex through lock (and keeps it after).
  template <typename Condition>
  bool WaitHolding(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Condition condition) {
    return m_cv.wait_until(lock, deadline, condition);
  }

  std::mutex m_mutex;

 private:
  std::condition_variable m_cv;
  uint64_t m_nGeneration = 0;
  std::atomic<JobSignal*> m_pObserver{nullptr};
};

// A signal that also carries events for the job's scheduler.
template <typename Event>
class JobInbox : public JobSignal {
 public:
  // Adds an event for the scheduler and wakes every waiter.
  void Post(Event event) {
    ChangeAndWake([&] { m_events.push_back(event); });
  }
  // Waits until an event is there or the deadline has passed, and takes every event, oldest first.
  std::vector<Event> Take(Clock::time_point deadline) {
    std::vector<Event> events;
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitHolding(lock, deadline, [this] { return !m_events.empty(); });
    events.swap(m_events);
    return events;
  }

 private:
  std::vector<Event> m_events;  // under m_mutex
};

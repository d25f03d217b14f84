// Where a download job's threads meet: one mutex, one condition variable and the list of events posted to
// the scheduler. Whoever changes something another thread waits for posts (or wakes) after the change, under
// this mutex, so a waiter that checked its condition just before is still woken: no wake-up is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

enum class DownloadEventKind {
  kWorkerChanged,    // a worker's body ended (complete or failed)
  kHalfReceived,     // a worker's piece is half there: its running slot may be given back
  kMeasured,         // a worker's transfer closed its first slow window
  kPlannerAppended,  // the planner appended workers to the pending list
  kHostChanged,      // the host paused, resumed or stopped the job
  kJobChanged,       // the job's state, stop or end marks changed
};

// What a scheduler's pass is told: the kind, and for the worker kinds the position of the worker in the
// job's list of workers (kNoWorker for the planner's, the host's and the job's kinds).
struct DownloadEvent {
  static constexpr int32_t kNoWorker = -1;

  static DownloadEvent Of(DownloadEventKind kind) { return DownloadEvent{kind, kNoWorker}; }
  static DownloadEvent OfWorker(DownloadEventKind kind, int32_t worker) { return DownloadEvent{kind, worker}; }
  bool NamesWorker() const { return nWorker != kNoWorker; }

  DownloadEventKind kind = DownloadEventKind::kJobChanged;
  int32_t nWorker = kNoWorker;
};

class DownloadInbox {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds an event for the scheduler and wakes every waiter.
  void Post(DownloadEvent event);
  // Wakes every waiter without an event for the scheduler (what changed is read from the job).
  void Wake();
  // Makes a change under the mutex and wakes every waiter before the mutex is released: a waiter that may
  // free the object once it sees the change (the host's last call leaving a job) never sees it while the
  // change's thread still touches the inbox.
  template <typename Change>
  void ChangeAndWake(Change change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change();
    ++m_nGeneration;
    m_cv.notify_all();
  }
  // Waits until an event is there or the deadline has passed, and takes every event.
  std::vector<DownloadEvent> Take(Clock::time_point deadline);
  // Waits until condition holds or the deadline has passed; condition is checked under the mutex, again
  // after every post or wake. Returns what condition says at the end.
  template <typename Condition>
  bool WaitUntil(Clock::time_point deadline, Condition condition) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_until(lock, deadline, condition);
  }
  // Posts and wakes counted since the inbox was made: a waiter that remembers the count sees any change.
  uint64_t Generation();
  // Waits until there was a post or wake after the generation seen was read, or the deadline has passed.
  void WaitForChange(uint64_t seen, Clock::time_point deadline);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<DownloadEvent> m_events;
  uint64_t m_nGeneration = 0;
};

// The host's second thread during a soak run: it polls the getters as a host's progress display does,
// pauses, resumes and stops the job at the moments the run's schedule names, stops a run that passes its
// bound, and judges what a host relies on: every call it makes returns within its bound, the states stay
// within 0..6, and a pause or stop raised while a transfer call runs is honoured (the call returns paused)
// unless the transfer had already got far enough to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

using SoakClock = std::chrono::steady_clock;

// A run that has not ended after this long is a hang: it is stopped, and the soak fails.
inline constexpr auto kRunBound = std::chrono::seconds(120);
// A call that has not returned this long after a stop aborts the program; a host call (a getter, a pause,
// a stop) that takes longer breaks the run.
inline constexpr auto kStopBound = std::chrono::seconds(30);

enum class HostAction { kPause, kResume, kStop };

const char* Name(HostAction action);

// One action of a run's schedule, atMs after the run's start.
struct ScheduledAction {
  int atMs = 0;
  HostAction action = HostAction::kPause;
};

struct HostWatchOptions {
  // Pauses once when it answers true for the state read (the runs whose fault is a pause).
  std::function<bool(int state)> pauseWhen;
  // The scheduled pauses, resumes and stops, in time order.
  std::vector<ScheduledAction> actions;
  // The state number that resumes this run's job: 2 for a download, 3 for an upload.
  int resumeState = 2;
  // Bytes of the file transferred so far (the size getter of the run's kind), and the file's size.
  std::function<int64_t()> progress;
  int64_t size = 0;
};

class HostWatch {
 public:
  HostWatch(int run, HostWatchOptions options);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // The transfer thread marks each transfer call. judged false: the call finds its job already ended, so
  // a pause raised during it has nothing to stop.
  void BeginCall(bool judged);
  void EndCall(bool success);

  // What the watch saw that breaks a host's rules ("" when nothing).
  std::string Broken() const;
  // Ends the thread; the run's length in seconds.
  double Finish();
  // The actions done ("pause 12%, resume, stop 40%"), empty without a schedule.
  std::string ActionsDone() const;

  std::atomic<bool> sawFailed{false};
  std::atomic<bool> sawBadState{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> hung{false};
  std::atomic<int> lastState{0};  // the last state other than 0
  std::atomic<int> lastError{0};  // the last error code above 0

 private:
  struct Done {
    HostAction action;
    int call;         // index of the transfer call running then, -1 between calls
    int64_t progress;  // bytes transferred then
    int64_t intoCallMs;  // how long the call had run then
    SoakClock::time_point at;
  };
  struct Call {
    bool judged = true;
    bool returned = false;
    bool success = false;
    SoakClock::time_point returnedAt{};
  };

  void Loop(int run);
  void Read();
  void Act(HostAction action);
  // Runs one export and notes how long it took.
  template <typename Export>
  auto Timed(const char* name, Export call);

  const HostWatchOptions m_options;
  const SoakClock::time_point m_started;
  double m_seconds = 0;
  size_t m_nextAction = 0;
  std::atomic<bool> m_done{false};
  mutable std::mutex m_mutex;  // guards the members below
  std::vector<Done> m_actionsDone;
  std::vector<Call> m_calls;
  bool m_bCallRunning = false;
  int64_t m_nCallProgress = 0;  // the most the size getter read during the running call
  SoakClock::time_point m_callStarted{};
  SoakClock::time_point m_haltedAt{};  // the last pause or stop of the running call, not resumed since
  bool m_bHalted = false;
  std::string m_strSlowCall;  // the first host call past its bound
  SoakClock::duration m_slowest{};  // the slowest host call, and its name
  std::string m_strSlowest;
  std::string m_strUnreturned;
  std::thread m_thread;
};

}  // namespace vesk::test

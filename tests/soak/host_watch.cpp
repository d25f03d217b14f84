// The host's second thread during a soak run.
#include "host_watch.h"

#include <cstdio>
#include <cstdlib>

#include "vesk/vesk.h"

namespace vesk::test {

namespace {

// A transfer with less than this share done when a pause or stop was raised cannot have been ending: the
// call must come back paused. A call that completes sooner than kEndingTime after the stop was ending (its
// job may already be gone, so that the size getter reads 0); one that completes later went on past it (the
// rate limit stretches every transfer with a schedule to 0.8 s or more).
constexpr double kEndingShare = 0.5;
constexpr auto kEndingTime = std::chrono::milliseconds(500);

}  // namespace

const char* Name(HostAction action) {
  switch (action) {
    case HostAction::kPause: return "pause";
    case HostAction::kResume: return "resume";
    case HostAction::kStop: return "stop";
  }
  return "?";
}

HostWatch::HostWatch(int run, HostWatchOptions options) : m_options(std::move(options)), m_started(SoakClock::now()) {
  m_thread = std::thread([this, run] { Loop(run); });
}

HostWatch::~HostWatch() { Finish(); }

template <typename Export>
auto HostWatch::Timed(const char* name, Export call) {
  const SoakClock::time_point start = SoakClock::now();
  auto result = call();
  const auto took = SoakClock::now() - start;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (took > m_slowest) {
      m_slowest = took;
      m_strSlowest = name;
    }
  }
  if (took > kStopBound) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_strSlowCall.empty()) {
      char text[160];
      std::snprintf(text, sizeof text, "%s took %.1f s", name, std::chrono::duration<double>(took).count());
      m_strSlowCall = text;
    }
  }
  return result;
}

void HostWatch::Read() {
  const int state = Timed("Vesk_GetState", [] { return Vesk_GetState(); });
  if (state < 0 || state > 6) sawBadState = true;
  if (state == 6) sawFailed = true;
  if (state != 0) lastState = state;
  const int error = Timed("Vesk_GetError", [] { return Vesk_GetError(); });
  if (error > 0) lastError = error;
  (void)Timed("Vesk_GetSpeed", [] { return Vesk_GetSpeed(); });
  (void)Timed("Vesk_GetDownloadAvgSpeed", [] { return Vesk_GetDownloadAvgSpeed(); });
  (void)Timed("Vesk_GetUploadSize", [] { return Vesk_GetUploadSize(); });
  if (m_options.progress) {
    const int64_t progress = Timed("the size getter", m_options.progress);
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bCallRunning && progress > m_nCallProgress) m_nCallProgress = progress;
  }
  if (m_options.pauseWhen && !paused && m_options.pauseWhen(state)) Act(HostAction::kPause);
}

void HostWatch::Act(HostAction action) {
  int64_t progress = m_options.progress ? m_options.progress() : 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    const int call = m_bCallRunning ? static_cast<int>(m_calls.size()) - 1 : -1;
    // The most the call has shown: the size getter reads 0 once the call has ended its job and is about to
    // return.
    if (m_bCallRunning && m_nCallProgress > progress) progress = m_nCallProgress;
    const auto intoCall = std::chrono::duration_cast<std::chrono::milliseconds>(SoakClock::now() - m_callStarted);
    m_actionsDone.push_back(
        {action, call, progress, m_bCallRunning ? static_cast<int64_t>(intoCall.count()) : 0, SoakClock::now()});
    if (m_bCallRunning) {
      m_bHalted = action != HostAction::kResume;
      m_haltedAt = SoakClock::now();
    }
  }
  // Marked before the call: the transfer call may return as soon as the pause is set.
  if (action != HostAction::kResume) paused = true;
  switch (action) {
    case HostAction::kPause: Timed("Vesk_SetState(pause)", [] { Vesk_SetState(4); return 0; }); break;
    case HostAction::kResume:
      Timed("Vesk_SetState(resume)", [this] { Vesk_SetState(m_options.resumeState); return 0; });
      break;
    case HostAction::kStop: Timed("Vesk_SetStop", [] { Vesk_SetStop(); return 0; }); break;
  }
}

void HostWatch::Loop(int run) {
  while (!m_done) {
    Read();
    const auto now = SoakClock::now();
    while (m_nextAction < m_options.actions.size() &&
           now - m_started >= std::chrono::milliseconds(m_options.actions[m_nextAction].atMs)) {
      Act(m_options.actions[m_nextAction++].action);
    }
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_bCallRunning && m_bHalted && now - m_haltedAt > kStopBound && m_strUnreturned.empty())
        m_strUnreturned = "the transfer call did not return within the bound after a pause or stop";
    }
    if (!hung && now - m_started > kRunBound) {
      hung = true;
      Vesk_SetStop();
    }
    if (hung && now - m_started > kRunBound + kStopBound) {
      std::printf("run %d: HANG: the transfer call did not return after a stop\n", run);
      std::fflush(stdout);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostWatch::BeginCall(bool judged) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_calls.push_back({judged, false, false});
  m_bCallRunning = true;
  m_nCallProgress = 0;
  m_callStarted = SoakClock::now();
  m_bHalted = false;
}

void HostWatch::EndCall(bool success) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_calls.back().returned = true;
  m_calls.back().success = success;
  m_calls.back().returnedAt = SoakClock::now();
  m_bCallRunning = false;
  m_bHalted = false;
}

std::string HostWatch::Broken() const {
  if (hung) return "BROKEN: hang (stopped after the bound)";
  if (sawBadState) return "BROKEN: a state outside 0..6";
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_strSlowCall.empty()) return "BROKEN: a host call past its bound: " + m_strSlowCall;
  if (!m_strUnreturned.empty()) return "BROKEN: " + m_strUnreturned;
  // A pause or stop raised early in a call that no resume followed within that call must end the call
  // paused: a call that completed anyway lost it.
  for (size_t i = 0; i < m_actionsDone.size(); ++i) {
    const Done& done = m_actionsDone[i];
    if (done.action == HostAction::kResume || done.call < 0) continue;
    const Call& call = m_calls[static_cast<size_t>(done.call)];
    if (!call.judged || !call.success) continue;
    if (static_cast<double>(done.progress) >= kEndingShare * static_cast<double>(m_options.size)) continue;
    if (call.returnedAt - done.at < kEndingTime) continue;
    bool resumed = false;
    for (size_t j = i + 1; j < m_actionsDone.size(); ++j)
      if (m_actionsDone[j].call == done.call && m_actionsDone[j].action == HostAction::kResume) resumed = true;
    if (resumed) continue;
    char text[200];
    std::snprintf(text, sizeof text, "BROKEN: a %s raised at %lld of %lld bytes was lost: call %d completed",
                  Name(done.action), static_cast<long long>(done.progress), static_cast<long long>(m_options.size),
                  done.call + 1);
    return text;
  }
  return "";
}

double HostWatch::Finish() {
  if (m_thread.joinable()) {
    m_seconds = std::chrono::duration<double>(SoakClock::now() - m_started).count();
    m_done = true;
    m_thread.join();
    // One reading after the call has returned: a job that ended between the thread's last reading and
    // the return is seen too (an ended upload stays current with its state and error).
    const int state = Vesk_GetState();
    if (state == 6) sawFailed = true;
    if (state != 0) lastState = state;
    const int error = Vesk_GetError();
    if (error > 0) lastError = error;
  }
  return m_seconds;
}

std::string HostWatch::ActionsDone() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::string text;
  for (const Done& done : m_actionsDone) {
    if (!text.empty()) text += ", ";
    text += Name(done.action);
    if (done.action != HostAction::kResume && m_options.size > 0)
      text += " " + std::to_string(done.progress * 100 / m_options.size) + "%";
    text += done.call < 0 ? " (between calls)"
                          : " (call " + std::to_string(done.call + 1) + " at " + std::to_string(done.intoCallMs) + " ms)";
  }
  // A host call that took a second or more is worth seeing (a stop waits for the call it stops to return).
  if (m_slowest >= std::chrono::seconds(1)) {
    char slowest[120];
    std::snprintf(slowest, sizeof slowest, "; %s took %.1f s", m_strSlowest.c_str(),
                  std::chrono::duration<double>(m_slowest).count());
    text += slowest;
  }
  return text;
}

}  // namespace vesk::test

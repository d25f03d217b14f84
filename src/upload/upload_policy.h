// The upload scheduler's decisions, apart from its threads and waits: events in, actions out. The scheduler
// hands the policy what happened (a worker started, stored its piece, failed; a report was lost; the end
// check is due) and executes the action it gets back; every rule and constant of the decisions is here.
// Counts only; no clocks, no I/O, no locks (one thread, the scheduler's, owns it).
#pragma once

#include <chrono>
#include <cstdint>

class UploadPolicy {
 public:
  // Running limit of workers.
  static constexpr int kMaxRunning = 6;
  // How long a scheduler pass waits for a change: short while workers run (their bytes are counted for the
  // host's progress on every pass), else long (a pass runs at every change anyway).
  static constexpr std::chrono::milliseconds kBusyPassBound{10};
  static constexpr std::chrono::milliseconds kIdlePassBound{1000};

  // What happened.
  enum class EventKind {
    kStarted,     // a worker was started on a queued item
    kDone,        // a worker stored and verified its piece
    kFailed,      // a worker's run failed (reconnected: it was started again on its spare server)
    kReportLost,  // a piece report failed, and so did its one retry
    kEndCheck,    // a pass looks whether the job may end
  };
  struct Event {
    EventKind kind = EventKind::kEndCheck;
    bool reconnected = false;  // kFailed
    // kEndCheck: every piece is accounted for, the reports not yet answered, no report queued or being sent.
    bool allAccounted = false;
    int32_t pendingReports = 0;
    bool reportsIdle = false;
  };
  // What the scheduler does about it.
  enum class Action {
    kNone,              // nothing (a worker counted, or the end check found pieces or reports outstanding)
    kAllStored,         // the file's last piece is stored: every piece is accounted for
    kRetryOnSpare,      // the worker runs again on its item's spare server and stays counted as running
    kFailJob,           // the piece is lost: the upload fails
    kReportFile,        // every piece is accounted for: send the file report, the job goes on
    kReportFileAndEnd,  // send the file report, and the job ends
  };

  explicit UploadPolicy(int32_t totalPieces) : m_nTotal(totalPieces) {}

  Action OnEvent(const Event& event);
  // A new worker may be started.
  bool MayStart() const { return m_nRunning < kMaxRunning; }
  // The bound of the scheduler's next wait for a change.
  std::chrono::milliseconds PassBound() const { return m_nRunning > 0 ? kBusyPassBound : kIdlePassBound; }

  int32_t Completed() const { return m_nCompleted; }
  int32_t Failed() const { return m_nFailed; }
  int32_t Running() const { return m_nRunning; }
  int32_t Started() const { return m_nStarted; }

 private:
  Action OnDone();
  Action OnFailed(bool reconnected);
  Action EndCheck(const Event& event) const;

  int32_t m_nTotal;
  int32_t m_nCompleted = 0;  // pieces stored and verified
  int32_t m_nFailed = 0;     // workers failed for good, and reports lost
  int32_t m_nRunning = 0;    // started, not yet seen done or finally failed
  int32_t m_nStarted = 0;    // workers started
};

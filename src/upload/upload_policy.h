// The upload scheduler's decisions, apart from its threads and waits: how many workers may run, what a
// worker's end means for the job, and when the job's end check may run and end it. Counts only; no clocks,
// no I/O, no locks (one thread, the scheduler's, owns it).
#pragma once

#include <cstdint>

class UploadPolicy {
 public:
  // Running limit of workers.
  static constexpr int kMaxRunning = 6;

  // What a finally failed worker, or a piece report that failed twice, leads to.
  enum class FailDecision {
    kRetryOnSpare,  // the worker runs again on its item's spare server and stays counted as running
    kFailJob,       // the piece is lost: the upload fails
  };
  // What the end check found.
  enum class EndDecision {
    kNotYet,          // pieces or reports are still outstanding
    kReportFile,      // every piece is accounted for: send the file report, the job goes on
    kReportFileAndEnd,  // send the file report, and the job ends
  };

  explicit UploadPolicy(int32_t totalPieces) : m_nTotal(totalPieces) {}

  // A new worker may be started.
  bool MayStart() const { return m_nRunning < kMaxRunning; }
  void OnStarted() {
    ++m_nRunning;
    ++m_nStarted;
  }
  // A worker stored and verified its piece; true when that was the last piece of the file.
  bool OnDone();
  // A worker's run failed; reconnected: it was started again on its spare server.
  FailDecision OnFailed(bool reconnected);
  // A piece report failed, and so did its one retry.
  FailDecision OnReportLost();
  // The end check, once every piece is accounted for (allAccounted), no report is pending and the report
  // queue is empty.
  EndDecision EndCheck(bool allAccounted, int32_t pendingReports, bool reportsIdle) const;

  int32_t Completed() const { return m_nCompleted; }
  int32_t Failed() const { return m_nFailed; }
  int32_t Running() const { return m_nRunning; }
  int32_t Started() const { return m_nStarted; }

 private:
  int32_t m_nTotal;
  int32_t m_nCompleted = 0;  // C
  int32_t m_nFailed = 0;     // F
  int32_t m_nRunning = 0;    // A: started, not yet seen done or finally failed
  int32_t m_nStarted = 0;    // workers started
};

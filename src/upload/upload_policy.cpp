/*
 * Turns scheduler events into actions by counting workers: starts raise the running count, final
 * results lower it, and EndCheck weighs the totals.
 */
#include "upload/upload_policy.h"

UploadPolicy::Action UploadPolicy::OnEvent(const Event& event) {
  switch (event.kind) {
    case EventKind::kStarted:
      ++m_nRunning;
      ++m_nStarted;
      return Action::kNone;
    case EventKind::kDone:
      return OnDone();
    case EventKind::kFailed:
      return OnFailed(event.reconnected);
    case EventKind::kReportLost:
      ++m_nFailed;
      return Action::kFailJob;
    case EventKind::kEndCheck:
      return EndCheck(event);
  }
  return Action::kNone;
}

UploadPolicy::Action UploadPolicy::OnDone() {
  --m_nRunning;
  ++m_nCompleted;
  return m_nCompleted == m_nTotal ? Action::kAllStored : Action::kNone;
}

UploadPolicy::Action UploadPolicy::OnFailed(bool reconnected) {
  // A retry keeps its running slot, so no count moves until the worker's later result.
  if (reconnected) return Action::kRetryOnSpare;
  --m_nRunning;
  ++m_nFailed;
  return Action::kFailJob;
}

UploadPolicy::Action UploadPolicy::EndCheck(const Event& event) const {
  // Without the m_nStarted test, 0 + 0 >= 0 below would end a job that has not started a worker.
  if (!event.allAccounted || event.pendingReports >= 1 || !event.reportsIdle || m_nStarted == 0) {
    return Action::kNone;
  }
  // Every started worker accounted for, or a failure: the job ends with the file report.
  if (m_nCompleted + m_nFailed >= m_nStarted || m_nFailed > 0) return Action::kReportFileAndEnd;
  return Action::kReportFile;
}

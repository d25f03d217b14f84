#include "upload/upload_policy.h"

bool UploadPolicy::OnDone() {
  --m_nRunning;
  ++m_nCompleted;
  return m_nCompleted == m_nTotal;
}

UploadPolicy::FailDecision UploadPolicy::OnFailed(bool reconnected) {
  if (reconnected) return FailDecision::kRetryOnSpare;
  --m_nRunning;
  ++m_nFailed;
  return FailDecision::kFailJob;
}

UploadPolicy::FailDecision UploadPolicy::OnReportLost() {
  ++m_nFailed;
  return FailDecision::kFailJob;
}

UploadPolicy::EndDecision UploadPolicy::EndCheck(bool allAccounted, int32_t pendingReports,
                                                 bool reportsIdle) const {
  if (!allAccounted || pendingReports >= 1 || !reportsIdle || m_nStarted == 0) return EndDecision::kNotYet;
  if (m_nCompleted + m_nFailed >= m_nStarted || m_nFailed > 0) return EndDecision::kReportFileAndEnd;
  return EndDecision::kReportFile;
}

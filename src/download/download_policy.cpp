#include "download/download_policy.h"

#include <cerrno>

bool IsLocalFailure(ErrorCode code) { return code == ErrorCode::kDiskSpace || code == ErrorCode::kFileOpen; }

ErrorCode LocalWriteCode(int error) {
#ifdef EDQUOT
  if (error == EDQUOT) return ErrorCode::kDiskSpace;
#endif
  return error == ENOSPC ? ErrorCode::kDiskSpace : ErrorCode::kFileOpen;
}

bool IsSoftFailure(ErrorCode code, const std::string& serverType) {
  return code == ErrorCode::kSlowTransfer || (code == ErrorCode::kFtpConnect && serverType == "zor");
}

uint32_t DownloadPolicy::FreeSlots(uint32_t running, uint32_t waiting) const {
  const uint32_t holders = m_nRunLimit + 1;
  const uint32_t free = running < holders ? holders - running : 0;
  return free > waiting ? free - waiting : 0;
}

FailureDecision DownloadPolicy::OnFailed(ChunkPlan& chunk, const FailedWorker& worker) const {
  FailureDecision decision;
  if (worker.code == ErrorCode::kNone) return decision;
  decision.bSoft = IsSoftFailure(worker.code, worker.strServerType);
  if (!chunk.bRecoveryStarted) {
    chunk.bRecoveryStarted = true;
    chunk.nRebuildWorker = worker.nPosition;
    chunk.bSoftFailure = decision.bSoft;
    chunk.nRebuildOrder = worker.nPieceOrder;
    decision.step = FailureStep::kOrderChecksum;
    return decision;
  }
  decision.step = FailureStep::kNextServer;
  return decision;
}

FailureDecision DownloadPolicy::OnNextServerFailed(ChunkPlan& chunk, const FailedWorker& worker,
                                                   const RecordedWorker& recorded, uint32_t checksumsAwaited) {
  FailureDecision decision;
  decision.bSoft = IsSoftFailure(worker.code, worker.strServerType);
  const int32_t rebuild = chunk.nRebuildWorker;
  if (rebuild < 0) {
    decision.pass = RedownloadPass::kNoRecord;
  } else if (recorded.bExists && rebuild != worker.nPosition && chunk.bSoftFailure && !recorded.bChecksum) {
    if (!recorded.bRedownloaded) {
      chunk.nRebuildOrder = worker.nPieceOrder;
      chunk.nRebuildWorker = worker.nPosition;
      chunk.bSoftFailure = decision.bSoft;
      if (worker.nPieceOrder == 0 && checksumsAwaited > 0) {
        decision.bChecksumReleased = true;
        chunk.bChecksumReplaced = true;
      }
      decision.step = FailureStep::kRedownload;
      return decision;
    }
    decision.pass = RedownloadPass::kAlreadyFetched;
  } else {
    decision.pass = RedownloadPass::kSameOrHard;
  }
  if (worker.strServerType == "dak") {
    if (worker.bAllNonZorTried || m_bUseHttp) {
      if (++m_nHttpSwitches > 1) m_bUseHttp = true;
    }
    decision.step = !worker.bHttpMode && worker.bHasPiece ? FailureStep::kRetryOverHttp : FailureStep::kGiveUp;
    return decision;
  }
  ++chunk.nFailures;
  decision.step = FailureStep::kGiveUp;
  return decision;
}

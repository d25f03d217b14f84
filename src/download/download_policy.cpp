/*
 * Answers each event of a download with a list of actions, worked out from the facts passed in and
 * a little remembered state. The per-chunk marks tie the calls together: OnProgress adds up slow
 * measurements in them, OnFailed records a chunk's first failure, and OnNextServerFailed reads and
 * may replace that record, so it relies on OnFailed having run for the chunk. RefreshDue and
 * WaitDeadline share the time of the last refresh. No lock is taken here, so calls that change
 * state must not overlap with others on the same object.
 */
#include "download/download_policy.h"

#include <cerrno>

#include "transfer/piece_half.h"

// Covers both codes LocalWriteCode can return; a further code added there has to be added here
// too.
bool IsLocalFailure(ErrorCode code) { return code == ErrorCode::kDiskSpace || code == ErrorCode::kFileOpen; }

ErrorCode LocalWriteCode(int error) {
#ifdef EDQUOT
  // Not every platform defines EDQUOT, hence the guard; where it is missing, only ENOSPC gives
  // kDiskSpace.
  if (error == EDQUOT) return ErrorCode::kDiskSpace;
#endif
  return error == ENOSPC ? ErrorCode::kDiskSpace : ErrorCode::kFileOpen;
}

bool IsSoftFailure(ErrorCode code, const std::string& serverType) {
  return code == ErrorCode::kSlowTransfer || (code == ErrorCode::kFtpConnect && serverType == "zor");
}

const char* ToText(ActionKind kind) {
  switch (kind) {
    case ActionKind::kStartWorker:
      return "start";
    case ActionKind::kAwaitSlot:
      return "await";
    case ActionKind::kReleaseSlot:
      return "release";
    case ActionKind::kTakeMeasurement:
      return "measure";
    case ActionKind::kArmSlowCheck:
      return "arm";
    case ActionKind::kOrderChecksum:
      return "checksum";
    case ActionKind::kNextServer:
      return "next-server";
    case ActionKind::kRedownload:
      return "redownload";
    case ActionKind::kReleaseChecksum:
      return "checksum-freed";
    case ActionKind::kSwitchToHttp:
      return "http";
    case ActionKind::kLastServerFailed:
      return "last-server";
    case ActionKind::kChunkLost:
      return "chunk-lost";
    case ActionKind::kFailJob:
      return "fail";
    case ActionKind::kDone:
      return "done";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new kind lacks its text.
  return "?";
}

bool Has(const DownloadActions& actions, ActionKind kind) {
  for (const DownloadAction& action : actions)
    if (action.kind == kind) return true;
  return false;
}

std::string ToText(const DownloadActions& actions) {
  std::string text;
  for (const DownloadAction& action : actions) {
    if (!text.empty()) text += ' ';
    text += ToText(action.kind);
    if (action.nWorker != DownloadAction::kNoWorker) text += "(" + std::to_string(action.nWorker) + ")";
  }
  return text;
}

ServerChoice ChooseServer(const std::vector<std::unique_ptr<ServerInfo>>& servers, size_t from, bool httpFlag,
                          bool httpMode, const ServerInfo* last) {
  ServerChoice choice;
  choice.bHttpMode = httpMode;
  for (size_t i = from; i < servers.size(); ++i) {
    const ServerInfo* server = servers[i].get();
    // Once switched on, HTTP mode holds for the rest of the scan. With httpFlag set and the list
    // dak, zor, the dak entry at 0 turns it on; if that is also the last address used, the zor
    // entry at 1 is no longer a candidate and nothing is chosen.
    if (httpFlag && !choice.bHttpMode) {
      if (server == nullptr || server->sType != "zor") choice.bHttpMode = true;
    }
    const bool candidate =
        !choice.bHttpMode || (server != nullptr && server->sType != "zor" && server->sType != "wem");
    if (!candidate) continue;
    choice.bCandidateSeen = true;
    // Outside HTTP mode a null entry counts as a candidate seen, yet it can never be chosen.
    if (server == nullptr) continue;
    if (last == nullptr || server->sIp != last->sIp) {
      choice.bChosen = true;
      choice.nIndex = i;
      return choice;
    }
  }
  return choice;
}

DownloadActions DownloadPolicy::OnWaiting(int32_t position, const StartFacts& facts) const {
  const DownloadActions noSlot = {{ActionKind::kAwaitSlot, position}};
  if (facts.nRunning > m_nRunLimit) return noSlot;
  // Completions lag (a slow disk): nothing more starts until pieces in flight end.
  if (facts.nInFlight >= kMaxPiecesInFlight) return noSlot;
  // While paused nothing new starts: the worker waits for the resume.
  if (facts.bPaused) return noSlot;
  if (facts.bChecksumSentBack) return {};
  return {{ActionKind::kStartWorker, position}};
}

// With limit 4, 3 running and 1 waiting, 5 - 3 leaves 2 and the waiting worker takes one, so 1 is
// free. Both comparisons come before the subtractions because unsigned values would wrap instead
// of going below zero.
uint32_t DownloadPolicy::FreeSlots(uint32_t running, uint32_t waiting) const {
  const uint32_t holders = m_nRunLimit + 1;
  const uint32_t free = running < holders ? holders - running : 0;
  return free > waiting ? free - waiting : 0;
}

bool DownloadPolicy::MayAdopt(bool needsSlot, uint32_t* free) const {
  if (!needsSlot) return true;
  // With limit 0 the worker joins without a decrement, which keeps the counter from wrapping below
  // zero.
  if (*free == 0) return m_nRunLimit == 0;
  --*free;
  return true;
}

DownloadActions DownloadPolicy::OnProgress(const ProgressFacts& worker) {
  DownloadActions actions;
  // Comes before the chunk checks below, so a worker whose chunk has no checksum piece still gives
  // its slot back at half.
  if (m_nRunLimit != 0 && !worker.bHalfCounted && worker.bHasPiece &&
      IsHalfReceived(worker.nReceived, worker.nPieceSize)) {
    actions.push_back({ActionKind::kReleaseSlot, worker.nPosition});
  }
  if (!worker.bChunkKnown || worker.bChunkNoChecksum) return actions;
  ChunkMarks& marks = MarksOf(worker.nChunk);
  if (marks.nMeasurements < kSlowMeasurements && !worker.bMeasured) {
    if (worker.nSlowBase == 0) return actions;
    marks.nMeasuredBytes += worker.nSlowBase;
    ++marks.nMeasurements;
    actions.push_back({ActionKind::kTakeMeasurement, worker.nPosition});
  }
  // The fifth measurement can arm the check in the same call. With check size 100, five bases of
  // 90 sum to 450 and pass 400, while five of 80 reach exactly 400 and do not. Arming is not
  // remembered here, so the action is answered again on each call while the conditions hold.
  if (marks.nMeasurements >= kSlowMeasurements && marks.nMeasuredBytes > kSlowArmFactor * worker.nCheckSize &&
      worker.bFtpLoggedIn) {
    actions.push_back({ActionKind::kArmSlowCheck, worker.nPosition});
  }
  return actions;
}

bool DownloadPolicy::WantsSlowBase(uint32_t chunk) const { return Marks(chunk).nMeasurements < kSlowMeasurements; }

DownloadActions DownloadPolicy::OnComplete(int32_t position) const {
  return {{ActionKind::kReleaseSlot, position}};
}

FailureAnswer DownloadPolicy::OnFailed(const FailedWorker& worker) {
  FailureAnswer answer;
  if (worker.code == ErrorCode::kNone) return answer;
  // The target file cannot be written: no other server or piece helps, the job fails now with that reason.
  if (worker.bTargetWriteFailed) {
    answer.actions = {{ActionKind::kReleaseSlot, worker.nPosition}, {ActionKind::kFailJob}};
    return answer;
  }
  // Looked up only after the write-failure exit, so a job that ends there leaves the chunk's
  // recovery marks untouched.
  ChunkMarks& marks = MarksOf(worker.nChunk);
  if (!marks.bRecoveryStarted) {
    marks.bRecoveryStarted = true;
    marks.rebuild = RebuildTarget{worker.nPosition, worker.nPieceOrder};
    marks.bSoftFailure = IsSoftFailure(worker.code, worker.strServerType);
    answer.actions = {{ActionKind::kOrderChecksum, worker.nPosition}, {ActionKind::kReleaseSlot, worker.nPosition}};
    return answer;
  }
  // No kReleaseSlot here: the worker keeps any slot it holds while it tries the next server.
  answer.actions = {{ActionKind::kNextServer, worker.nPosition}};
  return answer;
}

FailureAnswer DownloadPolicy::OnNextServerFailed(const FailedWorker& worker, const RecordedWorker& recorded,
                                                 uint32_t checksumsAwaited) {
  FailureAnswer answer;
  ChunkMarks& marks = MarksOf(worker.nChunk);
  // Copied before the record is overwritten below, because kRedownload must name the previously
  // recorded worker. If worker 3 is recorded and worker 5 fails, the answer is "redownload(3)
  // release(5)" and the record then names 5.
  const int32_t rebuild = marks.rebuild.nWorker;
  if (rebuild < 0) {
    answer.pass = RedownloadPass::kNoRecord;
  } else if (recorded.bExists && rebuild != worker.nPosition && marks.bSoftFailure && !recorded.bChecksum) {
    if (!recorded.bRedownloaded) {
      marks.rebuild = RebuildTarget{worker.nPosition, worker.nPieceOrder};
      // The new failure's softness replaces the old one, so a hard failure rules out another
      // second download for this chunk.
      marks.bSoftFailure = IsSoftFailure(worker.code, worker.strServerType);
      answer.actions = {{ActionKind::kRedownload, rebuild}, {ActionKind::kReleaseSlot, worker.nPosition}};
      // Piece order 0 is the checksum piece. The mark lets calcCompleteCData accept the chunk
      // although no rebuild has completed it.
      if (worker.nPieceOrder == 0 && checksumsAwaited > 0) {
        marks.bChecksumReplaced = true;
        answer.actions.push_back({ActionKind::kReleaseChecksum});
      }
      return answer;
    }
    answer.pass = RedownloadPass::kAlreadyFetched;
  } else {
    // Also the result when no recorded worker exists or when it fetches the checksum piece.
    answer.pass = RedownloadPass::kSameOrHard;
  }
  if (worker.strServerType == "dak") {
    if (worker.bAllNonZorTried || m_bUseHttp) {
      // The first case raises the count to 1 and changes nothing else; the second makes it 2 and
      // sets the job-wide flag, which nothing here clears.
      if (++m_nHttpSwitches > 1) m_bUseHttp = true;
    }
    if (!worker.bHttpMode && worker.bHasPiece) {
      answer.actions = {{ActionKind::kSwitchToHttp, worker.nPosition}};
      return answer;
    }
    // Only the actions are taken over, so the pass reason set above survives.
    answer.actions = OnHttpFailed(worker).actions;
    return answer;
  }
  ++marks.nFailures;
  answer.actions = {{ActionKind::kChunkLost, worker.nPosition},
                    {ActionKind::kReleaseSlot, worker.nPosition},
                    {ActionKind::kFailJob}};
  return answer;
}

FailureAnswer DownloadPolicy::OnHttpFailed(const FailedWorker& worker) const {
  FailureAnswer answer;
  answer.actions = {{ActionKind::kLastServerFailed, worker.nPosition},
                    {ActionKind::kReleaseSlot, worker.nPosition},
                    {ActionKind::kFailJob}};
  return answer;
}

DownloadActions DownloadPolicy::AfterPass(uint32_t completed, uint32_t total) const {
  if (completed == total) return {{ActionKind::kDone}};
  return {};
}

bool DownloadPolicy::RefreshDue(Clock::time_point now) {
  // The flag, not the time's default value, marks the first pass. After a refresh at 100 ms, 119
  // ms is too early and 120 ms is due.
  if (m_bRefreshed && now - m_lastRefresh < kRefreshPeriod) return false;
  m_bRefreshed = true;
  m_lastRefresh = now;
  return true;
}

DownloadPolicy::Clock::time_point DownloadPolicy::WaitDeadline(Clock::time_point now, bool transferring) const {
  if (!transferring) return now + kIdleBound;
  const Clock::time_point refresh = m_lastRefresh + kRefreshPeriod;
  // Returning now means no wait, for a refresh that is overdue or has never happened. After a
  // refresh at 100 ms, a call at 105 gives 120 and a call at 130 gives 130.
  return m_bRefreshed && refresh > now ? refresh : now;
}

// Reads without growing the vector, so asking about an unseen chunk stores nothing.
const ChunkMarks& DownloadPolicy::Marks(uint32_t chunk) const {
  static const ChunkMarks kFresh;
  return chunk < m_chunks.size() ? m_chunks[chunk] : kFresh;
}

ChunkMarks& DownloadPolicy::MarksOf(uint32_t chunk) {
  // Growing may move the entries, so a reference from Marks or MarksOf must not be kept across a
  // call that names a higher chunk.
  if (chunk >= m_chunks.size()) m_chunks.resize(static_cast<size_t>(chunk) + 1);
  return m_chunks[chunk];
}

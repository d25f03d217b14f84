// The scheduler and its failure policy: takes the planner's workers in, starts waiting workers within the
// running limit, accounts transferring and completed ones, and decides what a failed piece leads to (the
// chunk's checksum piece, the next server, a second download of an earlier soft failure, HTTP for a dak-type
// piece, or the end of the download). Also pause, resume and stop.
#include <cinttypes>

#include "control/error_report.h"
#include "download/download.h"
#include "download/download_thread.h"

void CDownload::ReleaseSlot(DownloadSlot& slot) {
  if (!slot.slotHeld) return;
  slot.slotHeld = false;
  if (m_nRunning > 0) --m_nRunning;
}

namespace {

// While pieces transfer, the scheduler also wakes this often to bring the counters the host reads up to
// date (and to look at transfers that post nothing, such as checksum pieces going to their own files).
constexpr auto kRefreshPeriod = std::chrono::milliseconds(20);
// Bound of a wait with nothing running: a pass then finds nothing to do and waits again.
constexpr auto kIdleBound = std::chrono::seconds(1);

}  // namespace

void CDownload::Download_New() {
  Log("Download_New:%s-Start", m_strFolder.c_str());
  if (m_pFileInfo != nullptr) m_nFileNo = m_pFileInfo->nFileNo;
  bool failed = false;
  // A pass runs at once when the previous one changed something, else when an event arrives (a worker's
  // end or half, the planner's workers, the host's pause, resume or stop) or the refresh period has passed.
  bool again = true;
  for (bool leave = false; !leave && !failed;) {
    const auto now = DownloadInbox::Clock::now();
    const bool transferring = m_nRunning > 0 || m_nThreadCount > 0;
    m_inbox.Take(again ? now : now + (transferring ? std::chrono::duration_cast<DownloadInbox::Clock::duration>(
                                                           kRefreshPeriod)
                                                     : std::chrono::duration_cast<DownloadInbox::Clock::duration>(
                                                           kIdleBound)));
    again = false;
    EndOnPlanFailure();
    if (m_bStop) {
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
      break;
    }
    m_nInFlight = CountPiecesInFlight();
    // Waiting workers that found no free slot, in m_active's order: they take the next slots.
    uint32_t waiting = 0;
    for (int32_t i = 0; static_cast<size_t>(i) < ActiveCount(); ++i) {
      if (m_bStop) {
        std::lock_guard<std::mutex> guard(m_csState);
        m_bSchedulerDone = true;
        leave = true;
        break;
      }
      DownloadSlot& slot = *ActiveAt(i);
      const CDownloadThread* worker = slot.worker.get();
      switch (worker->State()) {
        case DownloadWorkerState::kWaiting: {
          const DispatchResult result = DispatchWaiting(slot, i);
          if (result == DispatchResult::kNoSlot) ++waiting;
          if (result == DispatchResult::kStarted || result == DispatchResult::kStartFailed) again = true;
          break;
        }
        case DownloadWorkerState::kTransferring:
          CheckSize(i, slot);
          break;
        case DownloadWorkerState::kComplete:
          if (!slot.handled) again = true;
          Speed(i, slot);
          break;
        case DownloadWorkerState::kFailed:
          if (!slot.handled) again = true;
          if (!Data_Fail(i, slot)) failed = true;
          break;
      }
      if (failed) break;
    }
    if (failed) break;
    if (m_nCompleteCount == m_nTotalCount) {
      Log("Download Complete:%u:%u", m_nCompleteCount.load(), m_nTotalCount.load());
      leave = true;
    }
    if (m_nState == JobState::kPaused) {
      m_nSkipSize = m_nDownloaded.load();
      // Nothing stays open for a pause of unknown length (also a connection parked as the pause came).
      m_connections.Clear();
    } else if (!leave && AdoptPending(waiting)) {
      again = true;
    }
  }
  m_connections.Clear();
  // A plan failure handed over while a stop ended the passes still ends the job as failed.
  if (!failed) EndOnPlanFailure();
  if (failed) {
    SetJobState(JobState::kFailed);
    SetErrorFileNo(m_nFileNo);
    ReportFailure(true);
    SendResult(DownloadResult::kFailed);
    {
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
    }
    m_inbox.Wake();
    Log("Download Fail:%u:%u", m_nCompleteCount.load(), m_nTotalCount.load());
    ArrangeDownload();
    return;
  }
  Log("Download_New-End:%s:%" PRIu64, m_bStop ? "true" : "false", m_nDownloaded.load());
  m_bAllDone = true;
  m_inbox.Wake();
  ArrangeDownload();
}

bool CDownload::AdoptPending(uint32_t waiting) {
  // Slots the waiting workers of m_active do not take already.
  uint32_t free = m_policy.FreeSlots(m_nRunning, waiting);
  bool adopted = false;
  for (;;) {
    std::unique_ptr<CDownloadThread> next;
    {
      std::lock_guard<std::mutex> guard(m_csQueue);
      if (m_pending.empty()) break;
      // A worker born failed needs no slot: its failure is handled at once.
      const bool needsSlot = m_pending.front()->State() != DownloadWorkerState::kFailed;
      if (needsSlot && free == 0 && !m_bNoLimit) break;
      if (needsSlot && free > 0) --free;
      next = std::move(m_pending.front());
      m_pending.pop_front();
    }
    std::lock_guard<std::mutex> guard(m_csState);
    m_active.push_back(std::make_unique<DownloadSlot>(std::move(next)));
    adopted = true;
  }
  return adopted;
}

WorkerParams CDownload::MakeWorkerParams() {
  WorkerParams params;
  params.nConnectLevel = m_nConnectLevel;
  params.strWorkFolder = m_strWorkFolder;
  params.nCheckSize = m_nCheckSize;
  params.nCheckTime = m_nCheckTime;
  params.bVerify = m_bVerifyPieces;
  params.pJobPaused = &m_bPausedFlag;
  params.pInbox = &m_inbox;
  params.pPauseGate = &m_pauseGate;
  params.pRateLimiter = m_rateLimiter.get();
  params.pConnections = &m_connections;
  return params;
}

CDownload::DispatchResult CDownload::DispatchWaiting(DownloadSlot& slot, int32_t i) {
  CDownloadThread* worker = slot.worker.get();
  if (!m_policy.MayStart(m_nRunning)) return DispatchResult::kNoSlot;
  // Completions lag (a slow disk): nothing more starts until pieces in flight end.
  if (m_nInFlight >= kMaxPiecesInFlight) return DispatchResult::kNoSlot;
  // While paused nothing new starts: the worker waits for the resume.
  if (m_nState == JobState::kPaused) return DispatchResult::kNoSlot;
  // A checksum worker sent back to waiting stays there: its chunk no longer awaits it.
  if (slot.redownloaded && worker->IsChecksumWorker()) return DispatchResult::kParked;
  Log("wait:%d:%u/%u", i, m_nRunning.load(), m_nRunLimit.load());
  if (worker->StartWorker(m_policy.UseHttp())) {
    Log("Data 다운로드:%s:%d:%u:-%s(%s):%" PRIu64 "-%u:%u", worker->PieceFileName().c_str(), i,
        worker->ChunkIndex(), worker->ServerText().c_str(), worker->ServerType().c_str(), worker->FileOffset(),
        m_nRunning.load(), m_nRunLimit.load());
    slot.slotHeld = true;
    ++m_nInFlight;
    std::lock_guard<std::mutex> guard(m_csState);
    ++m_nRunning;
    ++m_nThreadCount;
    return DispatchResult::kStarted;
  }
  CopyError(worker->Error());
  Log("%s:%s:%d:%u:", ErrorDescription().c_str(), worker->ServerText().c_str(), i, worker->ChunkIndex());
  return DispatchResult::kStartFailed;
}

void CDownload::ReportFailure(bool prefix) {
  ErrorRecord copy;
  {
    std::lock_guard<std::mutex> guard(m_csError);
    copy = m_errorRecord;
  }
  if (copy.Code() != ErrorCode::kSlowTransfer && copy.kind != ErrorKind::kMissingPiece) {
    if (prefix) copy.strDescription = "fail:" + copy.strDescription;
    SendErrorReport(copy, m_bSendErrorLog);
  }
  std::lock_guard<std::mutex> guard(m_csError);
  m_errorRecord.nServerNo = 0;
  m_errorRecord.nFileNo = m_nFileNo;
  if (!IsLocalFailure(m_errorRecord.Code())) m_errorRecord.ClearCode();
}

FailedWorker CDownload::FailedFacts(int32_t i, const CDownloadThread& worker, ::ErrorCode code) {
  FailedWorker facts;
  facts.nPosition = i;
  facts.code = code;
  facts.strServerType = worker.ServerType();
  facts.nPieceOrder = worker.PieceOrder();
  facts.bHasPiece = worker.HasPiece();
  facts.bHttpMode = worker.HttpMode();
  facts.bAllNonZorTried = worker.AllNonZorTried();
  return facts;
}

bool CDownload::Data_Fail(int32_t i, DownloadSlot& slot) {
  if (slot.handled) return true;
  slot.handled = true;
  CDownloadThread* worker = slot.worker.get();
  worker->Join();
  const uint32_t c = worker->ChunkIndex();
  ChunkPlan& chunk = *m_plan.chunks[c];
  Log("Data_Fail(%d):%s:%s:%u-Start", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
  AccountProgress(slot, true);
  if (worker->Error().Code() == ErrorCode::kNone) {
    Log("Data_Fail(%d):%s:%s:%u-End:true", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
    return true;
  }
  // The target file cannot be written: no other server or piece helps, the job fails now with that reason.
  if (RecordWriteFailure()) {
    worker->ClearErrorRecord();
    DecrementThreadCount();
    ReleaseSlot(slot);
    return false;
  }
  CopyError(worker->Error());
  const ::ErrorCode code = worker->Error().Code();
  worker->ClearErrorRecord();
  Log("Data_Fail(%d):%s:%s:%u-Start", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
  DecrementThreadCount();
  SetErrorFileNo(m_nFileNo);
  const std::string description = ErrorDescription();
  ReportFailure(false);
  const FailedWorker facts = FailedFacts(i, *worker, code);

  FailureDecision decision = m_policy.OnFailed(chunk, facts);
  if (decision.step == FailureStep::kOrderChecksum) {
    for (size_t j = 0; j < chunk.pieces.size(); ++j) {
      if (chunk.pieces[j]->nOrder != 0) continue;
      auto checksum = MakeWorker(c, static_cast<uint32_t>(j), worker->FileOffset());
      {
        std::lock_guard<std::mutex> guard(m_csState);
        m_active.push_back(std::make_unique<DownloadSlot>(std::move(checksum)));
      }
      ++m_nChecksumCount;
      Log("%s:%s:%d:%u", description.c_str(), worker->ServerText().c_str(), i, c);
      Log("Checksum Download:%s:%u", chunk.pieces[j]->FileName().c_str(), c);
    }
    ReleaseSlot(slot);
    return true;
  }

  Log("Data_Fail(%d):%s:%s:%d:%u", i, description.c_str(), worker->ServerText().c_str(), i, c);
  if (RestartOnNextServer(slot)) {
    std::lock_guard<std::mutex> guard(m_csState);
    ++m_nThreadCount;
    Log("ReConnect Data:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
        worker->ServerType().c_str());
    return true;
  }
  // The recorded rebuild, which a second download may take back from the checksum piece.
  const int32_t rebuild = chunk.nRebuildWorker;
  DownloadSlot* earlier = rebuild >= 0 && rebuild != i ? ActiveAt(rebuild) : nullptr;
  RecordedWorker recorded;
  recorded.bExists = earlier != nullptr;
  recorded.bRedownloaded = earlier != nullptr && earlier->redownloaded;
  recorded.bChecksum = earlier != nullptr && earlier->worker->IsChecksumWorker();
  decision = m_policy.OnNextServerFailed(chunk, facts, recorded, m_nChecksumCount);
  if (decision.step == FailureStep::kRedownload) {
    Redownload(*earlier);
    size_t jobs = 0;
    {
      std::lock_guard<std::mutex> guard(m_csState);
      jobs = m_sumJobs.size();
    }
    Log("ReDownload:%s:%zu-%s:%d", earlier->worker->PieceFileName().c_str(), jobs, worker->PieceFileName().c_str(),
        worker->PieceOrder());
    ReleaseSlot(slot);
    if (decision.bChecksumReleased) --m_nChecksumCount;
    return true;
  }
  if (decision.pass == RedownloadPass::kAlreadyFetched) {
    Log("ReDownload(%d/%d) pass:%s", rebuild, i, earlier->worker->PieceFileName().c_str());
    Log("Same index ReDownload(%d/%d) pass", rebuild, i);
  } else if (decision.pass == RedownloadPass::kSameOrHard) {
    Log("Same index ReDownload(%d/%d) pass", rebuild, i);
  }
  Log("ReConnect Fail:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
      worker->ServerType().c_str());
  // A start that failed on the next server (no server to select, no thread) left its reason in the worker's
  // record: the job keeps it, so that the report of the end carries it.
  if (worker->Error().Code() != ErrorCode::kNone) CopyError(worker->Error());
  const std::string reason = ErrorDescription();
  Log("%s:%s:%d:%u", reason.c_str(), worker->ServerText().c_str(), i, c);
  if (facts.strServerType == "dak") {
    if (decision.step == FailureStep::kRetryOverHttp) {
      if (RestartOverHttp(slot)) {
        std::lock_guard<std::mutex> guard(m_csState);
        ++m_nThreadCount;
        Log("ReConnect H Data:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c,
            worker->ServerText().c_str(), worker->ServerType().c_str());
        return true;
      }
      if (worker->Error().Code() != ErrorCode::kNone) CopyError(worker->Error());
    }
    Log("ReConnect H Data Fail:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c,
        worker->ServerText().c_str(), worker->ServerType().c_str());
    Log("Last Server Reconnect(%d):fail:%s(%s):%d:%u", -1, worker->ServerText().c_str(),
        worker->ServerType().c_str(), i, c);
    ReleaseSlot(slot);
    return false;
  }
  SetErrorFileNo(m_nFileNo);
  ReportFailure(false);
  Log("CData Fail:%s:%d:%u:%d/%u", worker->PieceFileName().c_str(), i, c, worker->PieceOrder(), chunk.nFailures);
  Log("Data_Fail(%d):%s:%s:%u-End:false:fail", i, description.c_str(), worker->ServerText().c_str(), c);
  {
    std::lock_guard<std::mutex> guard(chunk.csLock);
    chunk.bUnavailable = true;
  }
  ReleaseSlot(slot);
  return false;
}

bool CDownload::ApplyPauseState(JobState state) {
  JobStateMove move;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    // A job without its description yet (it is still being fetched) keeps the host's word for its start,
    // which begins paused after a pause; no report goes out for it.
    if (m_pFileInfo == nullptr) {
      if (!m_bFinished) m_bPausedFlag = state == JobState::kPaused;
      return false;
    }
    // A job that has reached its end keeps it.
    if (m_bFinished || m_nState == JobState::kComplete || m_nState == JobState::kFailed) return false;
    move = MoveJobState(state);
    m_bPausedFlag = state == JobState::kPaused;
    for (const auto& slot : m_active) {
      CDownloadThread* worker = slot->worker.get();
      if (worker->State() != DownloadWorkerState::kTransferring) continue;
      if (state == JobState::kPaused) {
        worker->SetPauseSwitches(true, false);
        worker->SetFtpStop(true);
        if (worker->HttpMode()) worker->SetHttpStop(true);
      } else if (state == JobState::kDownloading) {
        worker->SetFtpStop(worker->PauseSwitch());
        if (worker->HttpMode()) worker->SetHttpStop(false);
        worker->SetPauseSwitches(false, false);
      }
    }
  }
  AnnounceJobState(move);
  if (state == JobState::kPaused) m_connections.Clear();
  // Workers that wait before an attempt look at the job's pause mark again; the scheduler passes.
  m_pauseGate.Wake();
  m_inbox.Post(DownloadEvent::kHostChanged);
  // The progress of paused transfers is counted by the scheduler on its next pass (it alone changes the
  // counters); the skip mark follows it while the job is paused.
  return true;
}

void CDownload::SendPauseReport(JobState state) {
  if (state == JobState::kPaused) {
    SendResult(DownloadResult::kPaused);
    Log("일시중지");
  } else if (state == JobState::kDownloading) {
    {
      std::lock_guard<std::mutex> guard(m_csResult);
      m_result.ResumeReport(m_nFileNo, m_nLogNo);
    }
    Log("다운로드");
  }
}

void CDownload::SetStop() {
  Log("SetStop()");
  m_bStop = true;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    for (const auto& slot : m_active) {
      CDownloadThread* worker = slot->worker.get();
      if (worker->State() != DownloadWorkerState::kTransferring) continue;
      worker->SetPauseSwitches(true, true);
      if (worker->HttpMode()) worker->SetHttpStop(true);
      if (worker->IsFtpLoggedIn()) worker->SetFtpStop(true);
    }
  }
  m_connections.Clear();
  m_inbox.Post(DownloadEvent::kHostChanged);
}

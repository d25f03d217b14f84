// The scheduler: takes the planner's workers in, and for the workers its events name (and the waiting ones)
// reads their facts, asks the download policy and executes what it answers: starts within the running
// limit, accounting of transferring and completed pieces, and what a failed piece leads to (the chunk's
// checksum piece, the next server, a second download of an earlier soft failure, HTTP for a dak-type piece,
// or the end of the download). Also pause, resume and stop.
#include <cinttypes>
#include <set>

#include "control/error_report.h"
#include "download/download.h"
#include "download/download_thread.h"

void CDownload::ReleaseSlot(DownloadSlot& slot) {
  if (!slot.slotHeld) return;
  slot.slotHeld = false;
  if (m_nRunning > 0) --m_nRunning;
}

void CDownload::Download_New() {
  Log("Download_New:%s-Start", m_strFolder.c_str());
  if (m_pFileInfo != nullptr) m_nFileNo = m_pFileInfo->nFileNo;
  bool failed = false;
  // A pass runs at once when the previous one changed something, else when an event arrives (a worker's
  // end or half, the planner's workers, the host's pause, resume or stop) or the policy's deadline has come.
  bool again = true;
  for (bool leave = false; !leave && !failed;) {
    const auto now = DownloadInbox::Clock::now();
    const bool transferring = m_nRunning > 0 || m_nThreadCount > 0;
    const std::vector<DownloadEvent> events = m_inbox.Take(again ? now : m_policy.WaitDeadline(now, transferring));
    again = false;
    EndOnPlanFailure();
    if (m_bStop) {
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
      break;
    }
    // The workers the events name; every transferring one when the refresh is due.
    std::set<int32_t> named;
    for (const DownloadEvent& event : events) {
      if (!event.NamesWorker()) continue;
      named.insert(event.nWorker);
      Track(event.nWorker);
    }
    const bool refresh = m_policy.RefreshDue(DownloadInbox::Clock::now());
    m_nInFlight = CountPiecesInFlight();
    // Waiting workers that found no free slot, in m_active's order: they take the next slots.
    uint32_t waiting = 0;
    // The tracked workers in m_active's order, those the pass tracks meanwhile included (a checksum worker
    // appended behind the current one is visited in the same pass).
    for (int32_t cursor = DownloadEvent::kNoWorker;;) {
      const auto next = m_tracked.upper_bound(cursor);
      if (next == m_tracked.end()) break;
      const int32_t i = *next;
      cursor = i;
      if (m_bStop) {
        std::lock_guard<std::mutex> guard(m_csState);
        m_bSchedulerDone = true;
        leave = true;
        break;
      }
      DownloadSlot* tracked = ActiveAt(i);
      if (tracked == nullptr) {
        m_tracked.erase(i);
        continue;
      }
      DownloadSlot& slot = *tracked;
      const CDownloadThread* worker = slot.worker.get();
      switch (worker->State()) {
        case DownloadWorkerState::kWaiting: {
          const DispatchResult result = DispatchWaiting(slot, i);
          if (result == DispatchResult::kNoSlot) ++waiting;
          if (result == DispatchResult::kStarted || result == DispatchResult::kStartFailed) again = true;
          break;
        }
        case DownloadWorkerState::kTransferring:
          if (refresh || named.count(i) != 0) CheckSize(i, slot);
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
      // A worker whose end has been taken in needs no further pass until the scheduler starts it again.
      const DownloadWorkerState state = worker->State();
      const bool ended = state == DownloadWorkerState::kComplete || state == DownloadWorkerState::kFailed;
      if (ended && slot.handled) m_tracked.erase(i);
    }
    if (failed) break;
    if (Has(m_policy.AfterPass(m_nCompleteCount, m_nTotalCount), ActionKind::kDone)) {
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
      if (!m_policy.MayAdopt(needsSlot, &free)) break;
      next = std::move(m_pending.front());
      m_pending.pop_front();
    }
    AppendActive(std::move(next));
    adopted = true;
  }
  return adopted;
}

int32_t CDownload::AppendActive(std::unique_ptr<CDownloadThread> worker) {
  int32_t position = 0;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    position = static_cast<int32_t>(m_active.size());
    worker->SetPosition(position);
    m_active.push_back(std::make_unique<DownloadSlot>(std::move(worker)));
  }
  Track(position);
  return position;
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
  StartFacts facts;
  facts.nRunning = m_nRunning;
  facts.nInFlight = m_nInFlight;
  facts.bPaused = m_nState == JobState::kPaused;
  facts.bChecksumSentBack = slot.redownloaded && worker->IsChecksumWorker();
  const DownloadActions actions = m_policy.OnWaiting(i, facts);
  if (Has(actions, ActionKind::kAwaitSlot)) return DispatchResult::kNoSlot;
  if (!Has(actions, ActionKind::kStartWorker)) return DispatchResult::kParked;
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

FailedWorker CDownload::FailedFacts(int32_t i, const CDownloadThread& worker) {
  FailedWorker facts;
  facts.nPosition = i;
  facts.nChunk = worker.ChunkIndex();
  facts.code = worker.Error().Code();
  facts.strServerType = worker.ServerType();
  facts.nPieceOrder = worker.PieceOrder();
  facts.bHasPiece = worker.HasPiece();
  facts.bHttpMode = worker.HttpMode();
  facts.bAllNonZorTried = worker.AllNonZorTried();
  facts.bTargetWriteFailed = m_writer.WriteFailure() != 0;
  return facts;
}

void CDownload::HandOverRebuild(uint32_t chunk) {
  const RebuildTarget target = m_policy.Marks(chunk).rebuild;
  std::lock_guard<std::mutex> guard(m_csState);
  for (const auto& job : m_sumJobs)
    if (job->nChunkIndex == chunk) job->target = target;
}

bool CDownload::Data_Fail(int32_t i, DownloadSlot& slot) {
  if (slot.handled) return true;
  slot.handled = true;
  CDownloadThread* worker = slot.worker.get();
  worker->Join();
  const uint32_t c = worker->ChunkIndex();
  Log("Data_Fail(%d):%s:%s:%u-Start", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
  AccountProgress(slot, true);
  const FailedWorker facts = FailedFacts(i, *worker);
  const FailureAnswer answer = m_policy.OnFailed(facts);
  if (answer.actions.empty()) {
    Log("Data_Fail(%d):%s:%s:%u-End:true", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
    return true;
  }
  if (Has(answer.actions, ActionKind::kFailJob)) {
    // The target file cannot be written: the job keeps that reason.
    RecordWriteFailure();
    worker->ClearErrorRecord();
    DecrementThreadCount();
    ReleaseSlot(slot);
    return false;
  }
  CopyError(worker->Error());
  worker->ClearErrorRecord();
  Log("Data_Fail(%d):%s:%s:%u-Start", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
  DecrementThreadCount();
  SetErrorFileNo(m_nFileNo);
  const std::string description = ErrorDescription();
  ReportFailure(false);
  if (Has(answer.actions, ActionKind::kOrderChecksum)) {
    OrderChecksum(i, slot, description);
    return true;
  }
  // kNextServer: the piece's next server (or HTTP on the same one).
  Log("Data_Fail(%d):%s:%s:%d:%u", i, description.c_str(), worker->ServerText().c_str(), i, c);
  if (RestartOnNextServer(slot)) {
    std::lock_guard<std::mutex> guard(m_csState);
    ++m_nThreadCount;
    Log("ReConnect Data:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
        worker->ServerType().c_str());
    return true;
  }
  return AfterNextServerFailed(i, slot, facts, description);
}

void CDownload::OrderChecksum(int32_t i, DownloadSlot& slot, const std::string& description) {
  const CDownloadThread* worker = slot.worker.get();
  const uint32_t c = worker->ChunkIndex();
  const ChunkPlan& chunk = *m_plan.chunks[c];
  for (size_t j = 0; j < chunk.pieces.size(); ++j) {
    if (chunk.pieces[j]->nOrder != 0) continue;
    AppendActive(MakeWorker(c, static_cast<uint32_t>(j), worker->FileOffset()));
    ++m_nChecksumCount;
    Log("%s:%s:%d:%u", description.c_str(), worker->ServerText().c_str(), i, c);
    Log("Checksum Download:%s:%u", chunk.pieces[j]->FileName().c_str(), c);
  }
  ReleaseSlot(slot);
}

bool CDownload::AfterNextServerFailed(int32_t i, DownloadSlot& slot, const FailedWorker& facts,
                                      const std::string& description) {
  CDownloadThread* worker = slot.worker.get();
  const uint32_t c = worker->ChunkIndex();
  // The recorded rebuild, which a second download may take back from the checksum piece.
  const int32_t rebuild = m_policy.Marks(c).rebuild.nWorker;
  DownloadSlot* earlier = rebuild >= 0 && rebuild != i ? ActiveAt(rebuild) : nullptr;
  RecordedWorker recorded;
  recorded.bExists = earlier != nullptr;
  recorded.bRedownloaded = earlier != nullptr && earlier->redownloaded;
  recorded.bChecksum = earlier != nullptr && earlier->worker->IsChecksumWorker();
  FailureAnswer answer = m_policy.OnNextServerFailed(facts, recorded, m_nChecksumCount);
  if (Has(answer.actions, ActionKind::kRedownload)) {
    Redownload(*earlier);
    Track(rebuild);
    HandOverRebuild(c);
    size_t jobs = 0;
    {
      std::lock_guard<std::mutex> guard(m_csState);
      jobs = m_sumJobs.size();
    }
    Log("ReDownload:%s:%zu-%s:%d", earlier->worker->PieceFileName().c_str(), jobs, worker->PieceFileName().c_str(),
        worker->PieceOrder());
    ReleaseSlot(slot);
    if (Has(answer.actions, ActionKind::kReleaseChecksum)) --m_nChecksumCount;
    return true;
  }
  if (answer.pass == RedownloadPass::kAlreadyFetched) {
    Log("ReDownload(%d/%d) pass:%s", rebuild, i, earlier->worker->PieceFileName().c_str());
    Log("Same index ReDownload(%d/%d) pass", rebuild, i);
  } else if (answer.pass == RedownloadPass::kSameOrHard) {
    Log("Same index ReDownload(%d/%d) pass", rebuild, i);
  }
  Log("ReConnect Fail:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
      worker->ServerType().c_str());
  // A start that failed on the next server (no server to select, no thread) left its reason in the worker's
  // record: the job keeps it, so that the report of the end carries it.
  if (worker->Error().Code() != ErrorCode::kNone) CopyError(worker->Error());
  const std::string reason = ErrorDescription();
  Log("%s:%s:%d:%u", reason.c_str(), worker->ServerText().c_str(), i, c);
  if (Has(answer.actions, ActionKind::kSwitchToHttp)) {
    if (RestartOverHttp(slot)) {
      std::lock_guard<std::mutex> guard(m_csState);
      ++m_nThreadCount;
      Log("ReConnect H Data:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
          worker->ServerType().c_str());
      return true;
    }
    if (worker->Error().Code() != ErrorCode::kNone) CopyError(worker->Error());
    answer = m_policy.OnHttpFailed(facts);
  }
  if (Has(answer.actions, ActionKind::kLastServerFailed)) {
    Log("ReConnect H Data Fail:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c,
        worker->ServerText().c_str(), worker->ServerType().c_str());
    Log("Last Server Reconnect(%d):fail:%s(%s):%d:%u", -1, worker->ServerText().c_str(),
        worker->ServerType().c_str(), i, c);
  }
  if (Has(answer.actions, ActionKind::kChunkLost)) {
    SetErrorFileNo(m_nFileNo);
    ReportFailure(false);
    Log("CData Fail:%s:%d:%u:%d/%u", worker->PieceFileName().c_str(), i, c, worker->PieceOrder(),
        m_policy.Marks(c).nFailures);
    Log("Data_Fail(%d):%s:%s:%u-End:false:fail", i, description.c_str(), worker->ServerText().c_str(), c);
    ChunkPlan& chunk = *m_plan.chunks[c];
    std::lock_guard<std::mutex> guard(chunk.csLock);
    chunk.bUnavailable = true;
  }
  ReleaseSlot(slot);
  return !Has(answer.actions, ActionKind::kFailJob);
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
  m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kHostChanged));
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
  m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kHostChanged));
}

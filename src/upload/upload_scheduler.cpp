// Start, scheduler thread, pause, resume, stop, final arrangement and destruction of an upload job.
#include <system_error>

#include "control/upload_state.h"
#include <chrono>
#include "platform/folder.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "upload/next_item.h"
#include "upload/upload.h"
#include "upload/upload_text.h"

using vesk::upload::Format;

namespace {

// The worker failures whose description goes into the job's log.
bool IsFtpCode(::ErrorCode code) {
  return code == ::ErrorCode::kFtpConnect || code == ::ErrorCode::kFtpLogin || code == ::ErrorCode::kFtpUpload;
}

}  // namespace

void CUpload::ClearWorkFolder() {
  // Through the held folder: a link planted under the folder's name leads nowhere.
  const vesk::platform::HeldFolder& folder = m_workFolder.Folder();
  std::vector<std::string> names;
  if (!folder.ListFiles(names)) return;
  for (const std::string& name : names) {
    if (!IsPieceFileName(name)) continue;
    if (!PieceFileHeld(vesk::platform::JoinPath(m_strWorkFolder, name))) folder.DeleteEntry(name);
  }
}

bool CUpload::StartUpload() {
  StartRequest request;
  if (!TakeRegistration(request)) {
    SetJobState(JobState::kFailed);
    return false;
  }
  ClearWorkFolder();
  const bool cuttable = SetGeometry(request.size, request.chunks, request.raids, request.path);
  WatchSource(request.path);  // a registration through the library interface took the stamp already
  ResetForStart(request, cuttable);
  if (RefuseStart(request, cuttable)) return false;
  m_pRateLimiter = std::make_unique<CRateLimiter>(vesk::platform::MaxUploadRate());
  SetJobState(JobState::kResumed);
  m_bStarted = true;
  return StartThreads(request);
}

bool CUpload::TakeRegistration(StartRequest& request) {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  if (!m_pUploadInfoResponse) return false;
  request.path = m_pUploadInfoResponse->sLocalPath;
  request.name = m_pUploadInfoResponse->sName;
  request.size = static_cast<uint64_t>(m_pUploadInfoResponse->nSize);
  request.chunks = m_pUploadInfoResponse->nChunkCount;
  request.raids = m_pUploadInfoResponse->nRaidCount;
  request.fileNo = m_pUploadInfoResponse->nFileNo;
  m_servers.clear();
  for (const auto& server : m_pUploadInfoResponse->servers) {
    if (server) m_servers.push_back(*server);
  }
  return true;
}

void CUpload::ResetForStart(const StartRequest& request, bool cuttable) {
  m_speedClock.Start(1);
  m_bAllItemsDone = false;
  m_nPendingReports = 0;
  m_progress.dataBytes = 0;
  m_progress.allBytes = 0;
  m_bFullHashDone = false;
  m_log.Open(vesk::platform::JoinPath(vesk::platform::LogFolder(), "UploadLog.txt"), false);
  Log(Format("Upload(%" PRId64 ")", request.fileNo));
  {
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    m_raidCounts.clear();
  }
  m_nNextServer = 0;
  m_nTotalDatas = cuttable ? m_nTotalDatas : 0;
  m_nNextSpare = m_nTotalDatas;
  {
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    Log("File Name : " + request.name);
    Log(Format("Chunk Count : %d", request.chunks));
    Log(Format("RD Count : %d", request.raids));
    Log(Format("Total Datas : %d", m_nTotalDatas));
    Log(Format("Total Servers : %d", static_cast<int>(m_servers.size())));
  }
}

bool CUpload::RefuseStart(const StartRequest& request, bool cuttable) {
  const int64_t fileNo = request.fileNo;
  if (!m_workFolder.IsHeld()) {
    // Pieces are written only into a folder the job made and holds.
    const std::string text = "Job Folder Fail:" + m_workFolder.Error();
    Log(text);
    RecordError(0, fileNo, ::ErrorCode::kFileOpen, text, true);
    SetJobState(JobState::kFailed);
    SetRecordState(JobState::kFailed);
    return true;
  }
  if (!cuttable) {
    // Counts below one leave nothing to cut and nothing that could ever end the upload.
    const char* name = request.name.c_str();
    Log(Format("Data 생성 실패:%s(%" PRId64 "):geometry %d/%d", name, fileNo, request.chunks, request.raids));
    RecordError(0, fileNo, ::ErrorCode::kPieceCreate, Format("Data 생성 실패:%s(%" PRId64 "):geometry", name, fileNo),
                true);
    LatchFailure();
    SetJobState(JobState::kFailed);
    SetRecordState(JobState::kFailed);
    return true;
  }
  return false;
}

bool CUpload::StartThreads(const StartRequest& request) {
  int started = 0;
  try {
    m_hMakeThread = std::thread([this] { MakeData(); });
    ++started;
    m_hUploadThread = std::thread([this] { RunUpThread(); });
    ++started;
    m_hHashThread = std::thread([this] { MakeFullHash(); });
    ++started;
  } catch (const std::system_error&) {
    // The threads that did start end at once; the others' end flags are set here.
    m_bStop = true;
    m_bStopBuild = true;
    m_md5.m_bStop = true;
    if (started < 1) m_bMakeEnd = true;
    if (started < 2) {
      m_bUploadEnd = true;
      m_bWorkersEnded = true;
    }
    Raise(m_bFullHashDone);
    RecordError(0, request.fileNo, ::ErrorCode::kThreadCreate, "Thread Failed:" + request.name, true);
    LatchFailure();
    if (started == 1) {
      // The data maker runs without a scheduler: it ends on the stop, and its end is settled here.
      m_signal.Wait([this] { return m_eMakerOutcome.load() != MakerOutcome::kMaking; });
      SettleMaker();
    }
    return false;
  }
  return true;
}

void CUpload::EndOnStop(bool report, UploadPolicy& policy) {
  m_bSuccess = false;
  m_bAllItemsDone = true;
  // Every piece stored under its name is reported before the status: the control server learns of all the
  // pieces the servers hold, and nothing follows the status.
  SettleWorkers(policy);
  DrainReports();
  m_nPendingReports = 0;
  // The failed status goes out before the end flag: once the host sees the job ended, it sees it failed.
  if (report) RequestUploadStatus(false);
  Raise(m_bUploadEnd);
}

void CUpload::SettleWorkers(UploadPolicy& policy) {
  // Only this thread changes the workers list: it is walked without the queue lock (see EndWorkers).
  for (auto& slot : m_workers) {
    if (slot->worker->State() == UploadWorkerState::kRunning) slot->worker->Quit();
  }
  for (auto& slot : m_workers) {
    slot->worker->Retire();
    // A worker that finished its piece before it saw the quit has stored it under its name.
    if (slot->worker->State() == UploadWorkerState::kDone && !slot->handled) CountDone(*slot, policy);
  }
}

void CUpload::DrainReports() {
  if (!m_hReportThread.joinable()) return;
  m_signal.Wait([this] { return m_nReportsOpen.load() == 0; });
}

bool CUpload::CloseStatusForEnd() {
  std::lock_guard<std::mutex> door(m_csStatus);
  if (m_bStop || GetJobState() == JobState::kPaused) return false;
  m_bStatusClosed = true;
  return true;
}

void CUpload::LatchFailure() {
  {
    std::lock_guard<std::mutex> guard(m_csError);
    if (m_nFailCause.load() == ::ErrorCode::kNone) m_nFailCause = m_errorRecord.Code();
  }
  m_bFailed = true;
}

::ErrorCode CUpload::HostErrorCause() {
  const ::ErrorCode cause = m_nFailCause.load();
  if (cause != ::ErrorCode::kNone) return cause;
  std::lock_guard<std::mutex> guard(m_csError);
  return m_errorRecord.Code();
}

void CUpload::AccountBytes(WorkerSlot& slot) {
  const CUploadThread& worker = *slot.worker;
  if (!worker.IsLoggedIn()) return;
  const uint64_t done = worker.BytesDone();
  if (done < slot.accounted) return;
  const uint64_t added = done - slot.accounted;
  m_progress.allBytes += added;
  const UploadData* item = worker.Item();
  if (item != nullptr && item->order > 0) m_progress.dataBytes += added;
  slot.accounted = done;
}

bool CUpload::StartWorkers(UploadPolicy& policy) {
  while (policy.MayStart()) {
    std::unique_ptr<UploadData> item;
    {
      std::lock_guard<std::recursive_mutex> guard(m_csQueue);
      // No new worker while paused: the pause check may have been passed just before the pause.
      if (GetJobState() == JobState::kPaused) return true;
      if (m_queue.empty()) return false;
      const size_t next = NextItemPosition(m_queue, [this](const ServerInfo& server) {
        return m_connections.Holds(ConnectionKey{server.sIp, server.nPort, server.sId});
      });
      item = std::move(m_queue[next]);
      m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(next));
    }
    // The data maker keeps only a few chunks ahead of the workers: it learns that the queue moved.
    m_signal.Wake();
    if (!m_bSuccess) continue;  // the item is destroyed
    policy.OnEvent({UploadPolicy::EventKind::kStarted});
    auto worker = std::make_unique<CUploadThread>(m_strWorkFolder, m_bSendErrorLog, &m_pieceFiles, &m_signal,
                                                  m_pRateLimiter.get(), &m_connections);
    const std::string name = item->Name();
    CUploadThread* started = worker.get();
    auto slot = std::make_unique<WorkerSlot>();
    slot->worker = std::move(worker);
    {
      std::lock_guard<std::recursive_mutex> guard(m_csQueue);
      // A pause that came since the check above has passed over the workers without this one: it starts
      // into its pause wait.
      if (m_bWorkersPaused) started->RequestPause();
      m_workers.push_back(std::move(slot));
    }
    started->StartWorker(std::move(item), m_nFileNo);
    Log("RD Upload -> " + name);
  }
  return true;
}

void CUpload::RetireWorker(WorkerSlot& slot) {
  // No queue lock: the worker guards its client itself, and the join may take its last bounded steps.
  slot.worker->Retire();
}

void CUpload::CountDone(WorkerSlot& slot, UploadPolicy& policy) {
  CUploadThread& worker = *slot.worker;
  const UploadData* item = worker.Item();
  const UploadPolicy::Action action = policy.OnEvent({UploadPolicy::EventKind::kDone});
  slot.handled = true;
  Log(Format("RD Upload Complete(%d):%s:%" PRIu64 "/%" PRIu64, policy.Completed(), worker.ItemName().c_str(),
             worker.BytesDone(), item != nullptr ? item->pieceSize : 0));
  AccountBytes(slot);
  if (item == nullptr) {
    slot.reported = true;
  } else {
    // The report goes out from the report thread: the freed place is taken at once, and no transfer waits
    // for the control server.
    QueueReport(slot, ChunkDone(*item));
  }
  if (action == UploadPolicy::Action::kAllStored) MarkAllStored();
}

bool CUpload::ChunkDone(const UploadData& item) {
  bool rebuildable = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    const size_t chunk = static_cast<size_t>(item.chunkNo - 1);
    if (chunk < m_raidCounts.size()) {
      ++m_raidCounts[chunk].completed;
      rebuildable = m_raidCounts[chunk].completed >= m_raidCounts[chunk].count;
    }
  }
  return rebuildable;
}

void CUpload::MarkAllStored() {
  m_bAllItemsDone = true;
  m_nPendingReports = 0;
  // The end check comes on the next pass, without waiting for another change.
  m_signal.Wake();
}

bool CUpload::HandleWorker(size_t i, WorkerSlot& slot, UploadPolicy& policy) {
  CUploadThread& worker = *slot.worker;
  const UploadWorkerState state = worker.State();
  if (state == UploadWorkerState::kRunning) {
    if (!m_bSuccess && worker.IsLoggedIn()) worker.SetStopRequested(true);
    AccountBytes(slot);
    return false;
  }
  if (state == UploadWorkerState::kDone && !slot.handled) {
    CountDone(slot, policy);
    return false;
  }
  if (state == UploadWorkerState::kDone && slot.reported) {
    RetireWorker(slot);
    return false;
  }
  if (state == UploadWorkerState::kFailed && !slot.handled) {
    {
      std::lock_guard<std::mutex> guard(m_csError);
      m_errorRecord = worker.LastError();
      m_errorRecord.nPart = kErrorPartUpload;
      m_errorRecord.nFileNo = m_nFileNo;
    }
    if (IsFtpCode(worker.LastError().Code())) Log(worker.LastError().strDescription);
    SendJobError();
    const bool reconnected = !m_bStop && worker.ReConnect();
    UploadPolicy::Event failed{UploadPolicy::EventKind::kFailed};
    failed.reconnected = reconnected;
    if (policy.OnEvent(failed) == UploadPolicy::Action::kRetryOnSpare) {
      Log(Format("ReConnect:%d:%s", static_cast<int>(i), worker.ItemName().c_str()));
      return false;
    }
    slot.handled = true;
    AccountBytes(slot);
    RetireWorker(slot);
    if (IsFtpCode(worker.LastError().Code())) Log(worker.LastError().strDescription);
    Log(Format("RunUpThread() -> Upload Failed(%d)", static_cast<int>(i)));
    // The job's record still holds the piece's failure: the failed status carries it, and it stays the
    // cause the host reads once the stop's arrangement has recorded its own code.
    EndOnStop(true, policy);
    RequestStop();
    return true;
  }
  return false;
}

void CUpload::QueueReport(WorkerSlot& slot, bool rebuildable) {
  ++m_nReportsOpen;
  {
    std::lock_guard<std::mutex> guard(m_csReports);
    m_reports.push_back({&slot, rebuildable});
  }
  m_signal.Wake();
}

void CUpload::RunReports() {
  for (;;) {
    ReportOrder order;
    m_signal.Wait([this] {
      std::lock_guard<std::mutex> guard(m_csReports);
      return m_bReportsQuit || !m_reports.empty();
    });
    {
      std::lock_guard<std::mutex> guard(m_csReports);
      if (m_bReportsQuit) return;
      order = m_reports.front();
      m_reports.pop_front();
    }
    UploadData& item = *const_cast<UploadData*>(order.slot->worker->Item());
    if (RequestUploadComplete(item, order.rebuildable)) {
      {
        std::lock_guard<std::recursive_mutex> guard(m_csQueue);
        --m_nPendingReports;
      }
    } else if (!RequestUploadComplete(item, order.rebuildable)) {
      // The single retry failed as well (a success of the retry leaves the pending count to the end check).
      m_bReportFailed = true;
    }
    order.slot->reported = true;
    --m_nReportsOpen;
    m_signal.Wake();
  }
}

void CUpload::RunUpThread() {
  UploadPolicy policy(m_nTotalDatas);
  StartReportThread(policy);
  SchedulerPasses passes;
  passes.seen = m_signal.Generation();
  bool first = true;
  while (!m_bUploadEnd) {
    if (!first) WaitForPass(policy, passes);
    first = false;
    if (StopSeen(passes)) {
      EndOnStop(true, policy);
      break;
    }
    HoldWhilePaused(policy, passes);
    HandleWorkers(policy, passes);
    if (m_bUploadEnd) break;
    if (m_bReportFailed) {
      m_bReportFailed = false;
      if (policy.OnEvent({UploadPolicy::EventKind::kReportLost}) == UploadPolicy::Action::kFailJob) {
        EndOnStop(true, policy);
        break;
      }
    }
    if (RunEndCheck(policy)) continue;
    // Waiting for the data maker: the queue was empty while a worker could have started.
    CountStarving(!StartWorkers(policy) && !m_bQueueComplete && m_bSuccess, passes);
  }
  ArrangeEnd(passes);
  EndWorkers();
}

bool CUpload::StopSeen(SchedulerPasses& passes) {
  if (!passes.stoppedItself && m_eMakerOutcome.load() == MakerOutcome::kFailed) {
    // The data maker failed: the job stops, as a host's stop would stop it.
    RequestStop();
    passes.stoppedItself = true;
  }
  return m_bStop;
}

void CUpload::ArrangeEnd(SchedulerPasses& passes) {
  m_signal.Wait([this] { return m_eMakerOutcome.load() != MakerOutcome::kMaking; });
  StopSeen(passes);
  SettleMaker();
  // A job that stopped itself is arranged here, as the host's stop would arrange it.
  if (passes.stoppedItself) arrageUpload("SetStop()");
}

void CUpload::SettleMaker() {
  switch (m_eMakerOutcome.load()) {
    case MakerOutcome::kMaking:  // not seen: the maker's outcome is awaited first
    case MakerOutcome::kFailed:
    case MakerOutcome::kCutShort:
      break;
    case MakerOutcome::kStoppedReporting:
      RequestUploadStatus(false);
      Log("m_bStop is true ");
      break;
    case MakerOutcome::kStopped:
      Log("m_bStop is true ");
      break;
    case MakerOutcome::kQueuedAll:
      SettleResult();
      return;
  }
  Raise(m_bMakeEnd);
}

void CUpload::SettleResult() {
  Log("Upload End");
  if (m_bSuccess && m_bStop) {
    Raise(m_bMakeEnd);
    return;
  }
  // The result is what the control server was told: complete only once the complete status went out (a
  // file report lost twice sends the failed status instead).
  if (m_bSuccess && m_bCompleteSent) {
    RecordError(0, m_nFileNo, ::ErrorCode::kNone, std::string(), false);
    SetJobState(JobState::kComplete);
    SetRecordState(JobState::kComplete);
    Raise(m_bMakeEnd);
    Log("Upload Complete - End");
    return;
  }
  SetJobState(JobState::kFailed);
  SetRecordState(JobState::kFailed);
  Raise(m_bMakeEnd);
  Log("Upload Fail - End");
}

void CUpload::StartReportThread(UploadPolicy& policy) {
  try {
    m_hReportThread = std::thread([this] { RunReports(); });
  } catch (const std::system_error&) {
    RecordError(0, m_nFileNo, ::ErrorCode::kThreadCreate, "Thread Failed:" + RegisteredName(), true);
    EndOnStop(true, policy);
  }
}

void CUpload::WaitForPass(const UploadPolicy& policy, SchedulerPasses& passes) {
  passes.seen = m_signal.WaitForChange(passes.seen, JobSignal::Clock::now() + policy.PassBound());
}

void CUpload::HoldWhilePaused(UploadPolicy& policy, SchedulerPasses& passes) {
  while (GetJobState() == JobState::kPaused) {
    if (StopSeen(passes)) {
      EndOnStop(false, policy);
      return;
    }
    PauseWorkers();
    SettlePause(policy);
    WaitForPass(policy, passes);
  }
}

void CUpload::HandleWorkers(UploadPolicy& policy, SchedulerPasses& passes) {
  for (size_t i = 0; i < m_workers.size() && !m_bUploadEnd; ++i) {
    if (!HasUploadInfo()) Log("RunUpThread() -> m_pUploadInfoResponse Is NULL");
    if (StopSeen(passes)) {
      EndOnStop(true, policy);
      return;
    }
    HoldWhilePaused(policy, passes);
    if (HandleWorker(i, *m_workers[i], policy)) passes.stoppedItself = true;
  }
}

bool CUpload::RunEndCheck(UploadPolicy& policy) {
  // The end check waits for every queued piece report to be sent.
  UploadPolicy::Event check{UploadPolicy::EventKind::kEndCheck};
  check.allAccounted = m_bAllItemsDone;
  check.pendingReports = m_nPendingReports;
  check.reportsIdle = m_nReportsOpen == 0;
  const UploadPolicy::Action end = policy.OnEvent(check);
  if (end != UploadPolicy::Action::kReportFile && end != UploadPolicy::Action::kReportFileAndEnd) return false;
  // The full hash first, while a pause is still honoured, and the last look at the source (no file report,
  // and so never a complete status, for a source that changed while it was read); then the end closes the
  // status, unless a pause or a stop came first (the pause check holds the end until the resume; the stop
  // ends the job).
  m_signal.Wait([this] { return m_bFullHashDone.load(); });
  if (SourceChangedAtEnd()) {
    EndOnStop(true, policy);
    return true;
  }
  if (!CloseStatusForEnd()) return true;
  if (!RequestUploadCompleteFile(m_bSuccess)) {
    Log(Format("RequestUploadCompleteFile() -> Fail: %d/%d/%d", m_nTotalDatas, policy.Completed(),
               policy.Failed()));
  }
  Log(Format("RequestUploadCompleteFile() -> Success: %d/%d/%d - %d", m_nTotalDatas, policy.Completed(),
             policy.Failed(), policy.Started()));
  if (end == UploadPolicy::Action::kReportFileAndEnd) {
    m_nPendingReports = 0;
    m_bAllItemsDone = false;
    if (policy.Failed() > 0) RequestUploadStatus(false);
    Raise(m_bUploadEnd);
  }
  return true;
}

void CUpload::CountStarving(bool starved, SchedulerPasses& passes) {
  const auto now = JobSignal::Clock::now();
  if (starved && !passes.starving) {
    passes.starving = true;
    passes.starvedSince = now;
  } else if (!starved && passes.starving) {
    passes.starving = false;
    m_progress.starvedMs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - passes.starvedSince).count());
  }
}

void CUpload::EndWorkers() {
  // No report is sent any more, and every worker ends (its transfer stopped, no new attempt) before the job
  // counts as ended, so an upload that has returned sends nothing more.
  {
    std::lock_guard<std::mutex> guard(m_csReports);
    m_bReportsQuit = true;
    m_reports.clear();
  }
  m_signal.Wake();
  if (m_hReportThread.joinable()) m_hReportThread.join();
  // Only this thread changes the workers list, so it is walked here without the queue lock: the joins may
  // take a worker's bounded last steps (a delete of its temporary file), and the host's pause, resume and
  // stop calls, which take the lock, never wait for them.
  for (auto& slot : m_workers) {
    if (slot->worker->State() == UploadWorkerState::kRunning) slot->worker->Quit();
  }
  for (auto& slot : m_workers) slot->worker->Retire();
  m_connections.Clear();
  Raise(m_bWorkersEnded);
}

void CUpload::SettlePause(UploadPolicy& policy) {
  bool settled = m_nReportsOpen == 0;
  for (auto& slot : m_workers) {
    CUploadThread& worker = *slot->worker;
    const UploadWorkerState state = worker.State();
    if (state == UploadWorkerState::kDone && !slot->handled) {
      CountDone(*slot, policy);
      settled = false;  // its report is on its way
    } else if (state == UploadWorkerState::kRunning && !worker.IsPauseWaiting()) {
      settled = false;
    }
  }
  // Still paused: a resume that came meanwhile has cleared the mark, and it stays clear.
  std::lock_guard<std::mutex> door(m_csStatus);
  if (GetJobState() == JobState::kPaused && settled != m_bPauseSettled) {
    m_bPauseSettled = settled;
    m_signal.Wake();
  }
}

void CUpload::PauseWorkers() {
  std::lock_guard<std::recursive_mutex> guard(m_csQueue);
  // Under the queue lock, like Resume: a resume that came in between cannot be undone here.
  if (m_bWorkersPaused || GetJobState() != JobState::kPaused) return;
  m_bWorkersPaused = true;
  // Every listed worker, whatever its state: one not yet started starts into its pause wait, and a failed
  // one that the scheduler starts again on a spare server does too.
  for (auto& slot : m_workers) slot->worker->RequestPause();
  m_progress.skipBytes = m_progress.dataBytes.load();
  // Nothing stays open for a pause of unknown length.
  m_connections.Clear();
  m_signal.Wake();
}

bool CUpload::HasFinalState() const {
  const JobState state = GetJobState();
  return state == JobState::kComplete || state == JobState::kFailed;
}

void CUpload::Pause() {
  // An ended upload stays ended: a pause would turn a complete job into a paused one that a later call
  // "resumes" into a failure. Also once its final status is on its way: the door is held until the pause
  // report is sent, so the final status never comes before it and no pause comes after it.
  std::lock_guard<std::mutex> door(m_csStatus);
  if (m_bStatusClosed || !HasUploadInfo() || HasFinalState()) return;
  Log("Pause");
  m_bPauseSettled = false;
  SetRecordState(JobState::kPaused);
  // At once, not on the scheduler's next pass: once the host sees the job paused, no worker begins a store.
  PauseWorkers();
  CUploadState report;
  if (!report.Pause(m_nFileNo)) Log("Pause Fail");
}

void CUpload::Resume() {
  std::lock_guard<std::mutex> door(m_csStatus);
  if (m_bStatusClosed || !HasUploadInfo() || HasFinalState()) return;
  Log("Resume");
  {
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    SetRecordState(JobState::kResumed);
    m_bWorkersPaused = false;
    m_bPauseSettled = false;
    for (auto& slot : m_workers) slot->worker->EndPause();
  }
  m_signal.Wake();
  CUploadState report;
  if (!report.Resume(m_nFileNo)) Log("Pause Fail");
}

void CUpload::RequestStop() {
  {
    // Under the door: the end either closed it first (and ends complete) or sees the stop.
    std::lock_guard<std::mutex> door(m_csStatus);
    m_bStop = true;
  }
  m_bStopBuild = true;
  m_md5.m_bStop = true;
  m_bFullHashDone = true;
  {
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    for (auto& slot : m_workers) {
      CUploadThread& worker = *slot->worker;
      if (worker.State() == UploadWorkerState::kRunning && worker.IsLoggedIn()) worker.SetStopRequested(true);
    }
  }
  Log("Stop()");
  m_signal.Wake();
}

void CUpload::SetStop() {
  RequestStop();
  m_signal.Wait([this] { return ThreadsEnded(); });
  arrageUpload("SetStop()");
}

void CUpload::arrageUpload(const std::string& text, bool stopIfRunning) {
  std::lock_guard<std::mutex> arrangeGuard(m_csArrange);
  m_bArrangeRan = true;
  m_bArrangeDone = false;
  if (HasUploadInfo()) {
    const int64_t fileNo = m_nFileNo;
    const JobState state = GetJobState();
    Log(Format("arrageUpload:%" PRId64 ":%d:%d:%d:%s", fileNo, m_bStop ? 1 : 0, static_cast<int>(state),
               m_bSuccess ? 1 : 0, text.c_str()));
    if (m_bCompleteSent) {
      // The complete status went out: the job has ended, a stop or a close changes nothing of it.
    } else if (m_bStop || state == JobState::kPaused) {
      RecordError(0, fileNo, ::ErrorCode::kUserStop, "업로드 중지-" + text, false);
      RequestUploadStatus(false);
      Log(Format("m_bStop is true:%" PRId64, fileNo));
    } else if (state == JobState::kCreated || state == JobState::kResumed) {
      RecordError(0, fileNo, ::ErrorCode::kFtpUpload, "업로드 중 닫기-" + text, false);
      RequestUploadStatus(false);
      Log(Format("업로드 중 닫기:%" PRId64, fileNo));
    } else if (!m_bSuccess) {
      RecordError(0, fileNo, ::ErrorCode::kFtpUpload, "Result False-" + text, false);
      RequestUploadStatus(false);
      Log(Format("Result False:%" PRId64, fileNo));
    }
    // A job being destroyed while it still runs is stopped rather than awaited to its natural end.
    if (stopIfRunning && !HasEnded()) RequestStop();
    m_signal.Wait([this] { return !m_bStarted || m_bFullHashDone; });
    m_signal.Wait([this] { return !m_bStarted || ThreadsEnded(); });
    Log("FH End-Delete");
    DropUploadInfo();
  }
  Log("arrageUpload End");
  Raise(m_bArrangeDone);
}

CUpload::~CUpload() {
  Log("~Upload Start");
  bool ran = false;
  {
    std::lock_guard<std::mutex> guard(m_csArrange);
    ran = m_bArrangeRan;
  }
  // Also a stopped job whose arrangement never ran (a start that failed) is arranged here.
  if (!m_bStop || !ran) arrageUpload("~CUpload()", true);
  m_signal.Wait([this] { return m_bArrangeDone.load(); });
  m_signal.Wait([this] { return !m_bStarted || (m_bFullHashDone && m_bMakeEnd); });
  if (m_hMakeThread.joinable()) m_hMakeThread.join();
  if (m_hUploadThread.joinable()) m_hUploadThread.join();
  if (m_hHashThread.joinable()) m_hHashThread.join();
  std::vector<std::unique_ptr<WorkerSlot>> workers;
  {
    std::lock_guard<std::recursive_mutex> guard(m_csQueue);
    workers.swap(m_workers);
    m_queue.clear();
    m_doneChecksums.clear();
    m_raidCounts.clear();
  }
  // Every worker is told first, so that they end side by side rather than one after the other.
  for (auto& slot : workers) slot->worker->Quit();
  workers.clear();
  Log("~Upload End");
  m_log.Close();
}

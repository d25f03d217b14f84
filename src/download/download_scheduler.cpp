// The scheduler and its failure policy: takes the planner's workers in, starts waiting workers within the
// running limit, accounts transferring and completed ones, and decides what a failed piece leads to (the
// chunk's checksum piece, the next server, a second download of an earlier soft failure, HTTP for a dak-type
// piece, or the end of the download). Also pause, resume and stop.
#include <cinttypes>

#include "control/error_report.h"
#include "download/download.h"
#include "download/download_thread.h"
#include "platform/clock.h"

void CDownload::ReleaseSlot(CDownloadThread* worker) {
  if (!worker->m_bSlotHeld) return;
  worker->m_bSlotHeld = false;
  if (m_nRunning > 0) --m_nRunning;
}

void CDownload::Download_New() {
  Log("Download_New:%s-Start", m_strFolder.c_str());
  if (m_pFileInfo != nullptr) m_nFileNo = m_pFileInfo->nFileNo;
  bool failed = false;
  for (bool leave = false; !leave && !failed;) {
    if (m_bStop) {
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
      break;
    }
    for (int32_t i = 0; static_cast<size_t>(i) < ActiveCount(); ++i) {
      if (m_bStop) {
        std::lock_guard<std::mutex> guard(m_csState);
        m_bSchedulerDone = true;
        leave = true;
        break;
      }
      CDownloadThread* worker = ActiveAt(i);
      switch (worker->m_nState.load()) {
        case DownloadWorkerState::kWaiting: {
          ChunkPlan* chunk = m_plan.chunks[worker->m_nChunkIndex].get();
          DispatchWaiting(chunk, worker, i, worker->m_nPieceIndex);
          vesk::platform::SleepMilliseconds(10);
          break;
        }
        case DownloadWorkerState::kTransferring:
          CheckSize(i, worker);
          break;
        case DownloadWorkerState::kComplete:
          Speed(i, worker);
          break;
        case DownloadWorkerState::kFailed:
          if (!Data_Fail(i, worker)) failed = true;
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
      vesk::platform::SleepMilliseconds(10);
    } else {
      vesk::platform::SleepMilliseconds(10);
      std::unique_ptr<CDownloadThread> next;
      {
        std::lock_guard<std::mutex> guard(m_csQueue);
        if (!m_pending.empty()) {
          next = std::move(m_pending.front());
          m_pending.pop_front();
        }
      }
      if (next) {
        std::lock_guard<std::mutex> guard(m_csState);
        m_active.push_back(std::move(next));
      }
    }
  }
  if (failed) {
    SetJobState(JobState::kFailed);
    SetErrorFileNo(m_nFileNo);
    ReportFailure(true);
    SendResult(0);
    {
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
    }
    Log("Download Fail:%u:%u", m_nCompleteCount.load(), m_nTotalCount.load());
    ArrangeDownload();
    return;
  }
  Log("Download_New-End:%s:%" PRIu64, m_bStop ? "true" : "false", m_nDownloaded.load());
  m_bAllDone = true;
  ArrangeDownload();
}

void CDownload::DispatchWaiting(ChunkPlan* chunk, CDownloadThread* worker, int32_t i, uint32_t pieceIndex) {
  if (m_nRunning > m_nRunLimit) return;
  // While paused nothing new starts: the worker waits for the resume.
  if (m_nState == JobState::kPaused) return;
  if (worker->m_pPiece != nullptr && worker->m_pPiece->IsChecksum()) return;
  Log("wait:%d:%u/%u", i, m_nRunning.load(), m_nRunLimit.load());
  worker->m_nConnectLevel = m_nConnectLevel;
  worker->m_strWorkFolder = m_strWorkFolder;
  worker->m_nCheckSize = m_nCheckSize;
  worker->m_nCheckTime = m_nCheckTime;
  worker->m_bVerify = m_bVerifyPieces;
  worker->m_pJobPaused = &m_bPausedFlag;
  if (pieceIndex < chunk->pieces.size()) worker->m_pPiece = chunk->pieces[pieceIndex].get();
  if (worker->StartWorker(m_bUseHttp)) {
    Log("Data 다운로드:%s:%d:%u:-%s(%s):%" PRIu64 "-%u:%u", worker->PieceFileName().c_str(), i,
        worker->m_nChunkIndex, worker->ServerText().c_str(), worker->ServerType().c_str(), worker->m_nFileOffset,
        m_nRunning.load(), m_nRunLimit.load());
    worker->m_bSlotHeld = true;
    std::lock_guard<std::mutex> guard(m_csState);
    ++m_nRunning;
    ++m_nThreadCount;
    return;
  }
  CopyError(worker->m_errorRecord);
  Log("%s:%s:%d:%u:", ErrorDescription().c_str(), worker->ServerText().c_str(), i, worker->m_nChunkIndex);
}

void CDownload::ReportFailure(bool prefix) {
  ErrorRecord copy;
  {
    std::lock_guard<std::mutex> guard(m_csError);
    copy = m_errorRecord;
  }
  if (copy.Code() != ErrorCode::kSlowTransfer && copy.strDescription != "레이드 없음") {
    if (prefix) copy.strDescription = "fail:" + copy.strDescription;
    SendErrorReport(copy, m_bSendErrorLog);
  }
  std::lock_guard<std::mutex> guard(m_csError);
  m_errorRecord.nServerNo = 0;
  m_errorRecord.nFileNo = m_nFileNo;
  m_errorRecord.ClearCode();
}

bool CDownload::Data_Fail(int32_t i, CDownloadThread* worker) {
  if (worker->m_bHandled) return true;
  worker->m_bHandled = true;
  worker->Join();
  const uint32_t c = worker->m_nChunkIndex;
  ChunkPlan& chunk = *m_plan.chunks[c];
  Log("Data_Fail(%d):%s:%s:%u-Start", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
  AccountProgress(worker, true);
  if (worker->m_errorRecord.Code() == ErrorCode::kNone) {
    Log("Data_Fail(%d):%s:%s:%u-End:true", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
    return true;
  }
  CopyError(worker->m_errorRecord);
  const ::ErrorCode code = worker->m_errorRecord.Code();
  worker->ClearErrorRecord();
  worker->m_errorRecord.nServerNo = 0;
  worker->m_errorRecord.nFileNo = 0;
  Log("Data_Fail(%d):%s:%s:%u-Start", i, ErrorDescription().c_str(), worker->ServerText().c_str(), c);
  DecrementThreadCount();
  SetErrorFileNo(m_nFileNo);
  const std::string description = ErrorDescription();
  ReportFailure(false);
  const bool soft = code == ErrorCode::kSlowTransfer || (code == ErrorCode::kFtpConnect && worker->ServerType() == "zor");

  if (!chunk.bRecoveryStarted) {
    chunk.bRecoveryStarted = true;
    for (size_t j = 0; j < chunk.pieces.size(); ++j) {
      if (chunk.pieces[j]->nOrder != 0) continue;
      auto checksum = std::make_unique<CDownloadThread>();
      checksum->m_nChunkIndex = c;
      checksum->m_nPieceIndex = static_cast<uint32_t>(j);
      checksum->m_nFileOffset = worker->m_nFileOffset;
      checksum->m_pFileWriter = &m_writer;
      checksum->m_strWorkFolder = m_strWorkFolder;
      checksum->m_pJobPaused = &m_bPausedFlag;
      {
        std::lock_guard<std::mutex> guard(m_csState);
        m_active.push_back(std::move(checksum));
      }
      ++m_nChecksumCount;
      Log("%s:%s:%d:%u", description.c_str(), worker->ServerText().c_str(), i, c);
      Log("Checksum Download:%s:%u", chunk.pieces[j]->FileName().c_str(), c);
    }
    ReleaseSlot(worker);
    chunk.nRebuildWorker = i;
    chunk.bSoftFailure = soft;
    chunk.nRebuildOrder = worker->PieceOrder();
    return true;
  }

  Log("Data_Fail(%d):%s:%s:%d:%u", i, description.c_str(), worker->ServerText().c_str(), i, c);
  // a. The piece's next server.
  if (worker->NextServer(m_bUseHttp)) {
    std::lock_guard<std::mutex> guard(m_csState);
    ++m_nThreadCount;
    Log("ReConnect Data:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
        worker->ServerType().c_str());
    return true;
  }
  // b. A second download of the earlier soft failure, whose piece is then fetched again while this one is
  // rebuilt instead. A recorded checksum worker is never fetched again this way (it could not be started).
  const int32_t rebuild = chunk.nRebuildWorker;
  CDownloadThread* earlier = rebuild >= 0 && rebuild != i ? ActiveAt(rebuild) : nullptr;
  if (earlier != nullptr && chunk.bSoftFailure && !earlier->IsChecksumWorker()) {
    if (!earlier->m_bRedownloaded) {
      earlier->ResetForRedownload();
      size_t jobs = 0;
      {
        std::lock_guard<std::mutex> guard(m_csState);
        jobs = m_sumJobs.size();
      }
      Log("ReDownload:%s:%zu-%s:%d", earlier->PieceFileName().c_str(), jobs, worker->PieceFileName().c_str(),
          worker->PieceOrder());
      chunk.nRebuildOrder = worker->PieceOrder();
      chunk.nRebuildWorker = i;
      chunk.bSoftFailure = soft;
      ReleaseSlot(worker);
      if (worker->PieceOrder() == 0 && m_nChecksumCount > 0) {
        --m_nChecksumCount;
        chunk.bChecksumReplaced = true;
      }
      return true;
    }
    Log("ReDownload(%d/%d) pass:%s", rebuild, i, earlier->PieceFileName().c_str());
    Log("Same index ReDownload(%d/%d) pass", rebuild, i);
  } else if (rebuild >= 0) {
    Log("Same index ReDownload(%d/%d) pass", rebuild, i);
  }
  // c.
  Log("ReConnect Fail:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c, worker->ServerText().c_str(),
      worker->ServerType().c_str());
  Log("%s:%s:%d:%u", description.c_str(), worker->ServerText().c_str(), i, c);
  // d. A dak-type piece gets one HTTP attempt of its own.
  if (worker->ServerType() == "dak") {
    if (worker->AllNonZorTried() || m_bUseHttp) {
      if (++m_nHttpSwitches > 1) m_bUseHttp = true;
    }
    if (!worker->m_bHttpMode && worker->HasPiece()) {
      if (worker->RestartOverHttp()) {
        std::lock_guard<std::mutex> guard(m_csState);
        ++m_nThreadCount;
        Log("ReConnect H Data:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c,
            worker->ServerText().c_str(), worker->ServerType().c_str());
        return true;
      }
    }
    Log("ReConnect H Data Fail:%s:%d:%u:%s(%s)", worker->PieceFileName().c_str(), i, c,
        worker->ServerText().c_str(), worker->ServerType().c_str());
    worker->m_bHttpMode = true;
    Log("Last Server Reconnect(%d):fail:%s(%s):%d:%u", -1, worker->ServerText().c_str(),
        worker->ServerType().c_str(), i, c);
    ReleaseSlot(worker);
    return false;
  }
  // e.
  SetErrorFileNo(m_nFileNo);
  ReportFailure(false);
  ++chunk.nFailures;
  Log("CData Fail:%s:%d:%u:%d/%u", worker->PieceFileName().c_str(), i, c, worker->PieceOrder(), chunk.nFailures);
  Log("Data_Fail(%d):%s:%s:%u-End:false:fail", i, description.c_str(), worker->ServerText().c_str(), c);
  {
    std::lock_guard<std::mutex> guard(chunk.csLock);
    chunk.bUnavailable = true;
  }
  ReleaseSlot(worker);
  return false;
}

bool CDownload::ApplyPauseState(JobState state) {
  if (m_pFileInfo == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    // A job that has reached its end keeps it.
    if (m_bFinished || m_nState == JobState::kComplete || m_nState == JobState::kFailed) return false;
    m_nState = state;
    m_bPausedFlag = state == JobState::kPaused;
    for (const auto& worker : m_active) {
      if (worker->m_nState != DownloadWorkerState::kTransferring) continue;
      if (state == JobState::kPaused) {
        worker->m_bPaused = true;
        worker->SetFtpStop(true);
        if (worker->m_bHttpMode) worker->SetHttpStop(true);
      } else if (state == JobState::kDownloading) {
        worker->SetFtpStop(worker->m_bPaused);
        if (worker->m_bHttpMode) worker->SetHttpStop(false);
        worker->m_bPaused = false;
      }
    }
  }
  // The progress of paused transfers is counted by the scheduler on its next pass (it alone changes the
  // counters); the skip mark follows it while the job is paused.
  return true;
}

void CDownload::SendPauseReport(JobState state) {
  if (state == JobState::kPaused) {
    SendResult(-1);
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
  std::lock_guard<std::mutex> guard(m_csState);
  for (const auto& worker : m_active) {
    if (worker->m_nState != DownloadWorkerState::kTransferring) continue;
    worker->m_bPaused = true;
    worker->m_bStopAll = true;
    if (worker->m_bHttpMode) worker->SetHttpStop(true);
    if (worker->IsFtpLoggedIn()) worker->SetFtpStop(true);
  }
}

// A piece worker's FTP body: attempts at the piece on one server until it is complete, has failed, or the
// host's stop ends it while paused. An attempt reaches the server (a connection parked by an earlier piece
// or a fresh login), fetches the piece from where an earlier attempt stopped, checks its size and its hash.
#include <cinttypes>

#include "download/download_thread.h"
#include "platform/text_format.h"

namespace platform = vesk::platform;

void CDownloadThread::FtpPieceDownload() {
  if (m_pPiece == nullptr || m_pServer == nullptr) {
    EndBody(DownloadWorkerState::kFailed);
    return;
  }
  FtpRun run{m_ftp.get(), *m_pServer, Facts()};
  m_bParkable = false;
  Step step = Step::kRetry;
  while (step == Step::kRetry) step = FtpAttempt(run);
  // The state is the body's last word: the scheduler may join and restart the worker once it reads it.
  EndBody(step == Step::kComplete ? DownloadWorkerState::kComplete : DownloadWorkerState::kFailed);
}

CDownloadThread::Step CDownloadThread::FtpAttempt(FtpRun& run) {
  if (!WaitWhilePaused()) {
    EndFailure(ErrorCode::kFtpDownload, PieceFailure(run, "다운로드 실패-PauseEnd(%s:%s,%" PRId64 "):%s(%d)"), false);
    m_nResumeOffset = run.ftp->BytesDone();
    return Step::kFailed;
  }
  SetState(DownloadWorkerState::kTransferring);
  run.ftp->SetStopRequested(false);
  // A pause raised from here on ends this attempt as a pause, even once the host has resumed.
  run.pauseCount = m_nPauseCount;
  // A pause raised while the stop was being cleared is not lost: it is seen here or its stop stays set.
  if (Paused()) return Step::kRetry;
  Step step = FtpReach(run);
  if (step == Step::kGoOn) step = FtpFetch(run);
  if (step == Step::kGoOn) step = FtpCheckSize(run);
  if (step == Step::kGoOn) step = FtpVerifyAndEnd(run);
  return step;
}

CDownloadThread::Step CDownloadThread::FtpReach(FtpRun& run) {
  run.ftp->SetPatienceLevel(m_params.nConnectLevel);
  // A connection an earlier piece left logged in to this server carries this one; a dead one is replaced
  // by a fresh connection, as if none had been parked.
  const bool reused = TakeParked(run.server);
  run.ftp = m_ftp.get();
  if (!reused) {
    if (!run.ftp->ConnectWatch(run.server.sIp, static_cast<uint16_t>(run.server.nPort), 5)) {
      if (PausedSince(run.pauseCount)) return Step::kRetry;
      if (m_strServerType != "zor") ++m_nNonZorFails;
      EndFailure(ErrorCode::kFtpConnect, ServerFailure(run, "서버 연결 실패(%s:%d[%s]):%s(%d):%s,%" PRId64), false);
      return Step::kFailed;
    }
    // The oldest parked connection of the job makes room for the fresh one, once the server has taken it:
    // a server that refuses (a dead one, in every chunk) costs no other server its parked connection.
    if (m_params.pConnections != nullptr) m_params.pConnections->CloseOldest();
    if (!run.ftp->LoginUser(run.server.sId, run.server.sPassword)) {
      if (PausedSince(run.pauseCount)) return Step::kRetry;
      EndFailure(ErrorCode::kFtpLogin, ServerFailure(run, "로그인 실패(%s:%d[%s]):%s(%d):%s,%" PRId64), true);
      return Step::kFailed;
    }
  }
  // A new attempt on the connection: its slow base is a new measurement for the scheduler.
  ++m_nAttempt;
  if (!run.ftp->IsLoggedIn()) {
    EndFailure(ErrorCode::kFtpConnect, ServerFailure(run, "다운로드실패:연결 실패(%s:%d[%s]):%s(%d):%s,%" PRId64),
               false);
    return Step::kFailed;
  }
  if (!run.ftp->ChangeDir(run.piece.name.substr(0, 2))) {
    EndFtp(ErrorCode::kFtpChangeDir, PieceFailure(run, "변경 실패(%s/%s,%" PRId64 ":%s(%d)"), false, true);
    return Step::kFailed;
  }
  return Step::kGoOn;
}

CDownloadThread::Step CDownloadThread::FtpFetch(FtpRun& run) {
  CFtpClient* ftp = run.ftp;
  const PieceFacts& piece = run.piece;
  const bool checkSpeed = m_strServerType != "dak";
  int64_t remoteSize = 0;
  if (!ftp->QueryRemoteSize(piece.name, &remoteSize)) remoteSize = static_cast<int64_t>(piece.size);
  ftp->SetExpectedSize(static_cast<uint64_t>(remoteSize));
  ftp->SetRestartOffset(static_cast<int64_t>(m_nResumeOffset));
  const int openType = m_nResumeOffset != 0 ? kFtpDownloadResume : kFtpDownload;
  bool ok = false;
  if (piece.checksum) {
    ftp->SetDownloadLimit(piece.size);
    ok = ftp->FtpXfer(piece.localPath, piece.name, openType, m_params.nCheckTime,
                      m_params.nCheckSize, checkSpeed);
  } else {
    ok = ftp->FtpXferParallel(&m_pieceWriter, piece.name, openType, piece.size, m_nFileOffset,
                              m_params.nCheckTime, m_params.nCheckSize, checkSpeed);
  }
  run.done = ftp->BytesDone();
  if (ok) return Step::kGoOn;
  if (PausedSince(run.pauseCount)) {
    KeepPosition(run, run.done);
    return Step::kRetry;
  }
  const TransferOutcome outcome = ftp->Outcome();
  KeepPosition(run, run.done);
  EndFailure(CountsAsSlow(outcome, !piece.checksum) ? ErrorCode::kSlowTransfer : ErrorCode::kFtpDownload,
             PieceFailure(run, "다운로드 실패(%s:%s,%" PRId64 "):%s(%d)"), false);
  return Step::kFailed;
}

CDownloadThread::Step CDownloadThread::FtpCheckSize(FtpRun& run) {
  const PieceFacts& piece = run.piece;
  const char* const ip = run.server.sIp.c_str();
  if (run.done == piece.size) {
    if (!piece.checksum) return Step::kGoOn;
    const uint64_t localSize = LocalFileSize(piece.localPath);
    if (localSize == piece.size) return Step::kGoOn;
    KeepPosition(run, localSize);
    if (!run.sizeRetried) {
      run.sizeRetried = true;
      return Step::kRetry;
    }
    EndFailure(ErrorCode::kFtpDownload,
               platform::FormatText("다운로드 실패(%s:%s,%" PRId64 "):local size dif:f-%" PRIu64 ":r-%" PRIu64
                                    ":l-%" PRIu64,
                                    ip, piece.name.c_str(), piece.raidNo, run.done, piece.size, localSize),
               false);
    return Step::kFailed;
  }
  KeepPosition(run, run.done);
  if (!run.sizeRetried) {
    run.sizeRetried = true;
    return Step::kRetry;
  }
  if (PausedSince(run.pauseCount)) return Step::kRetry;
  EndFailure(ErrorCode::kFtpDownload,
             platform::FormatText("다운로드 실패(%s:%s,%" PRId64 "):size dif:f-%" PRIu64 ":r-%" PRIu64, ip,
                                  piece.name.c_str(), piece.raidNo, run.done, piece.size),
             false);
  return Step::kFailed;
}

CDownloadThread::Step CDownloadThread::FtpVerifyAndEnd(FtpRun& run) {
  const PieceFacts& piece = run.piece;
  const std::string mismatch = VerifyPiece(piece.localPath);
  if (!mismatch.empty()) {
    run.ftp->SendQuit();
    // The next attempt (another server) fetches the whole piece again.
    m_nResumeOffset = 0;
    EndFailure(ErrorCode::kFtpDownload,
               platform::FormatText("다운로드 실패(%s:%s,%" PRId64 "):%s", run.server.sIp.c_str(),
                                    piece.name.c_str(), piece.raidNo, mismatch.c_str()),
               false);
    return Step::kFailed;
  }
  // The logged-in connection may carry the job's next piece on this server.
  if (m_params.pConnections != nullptr) {
    m_bParkable = true;
  } else {
    run.ftp->SendQuit();
  }
  EndSuccess();
  {
    std::lock_guard<std::mutex> guard(m_csServer);
    SetError(run.server.nServerNo, piece.raidNo, ErrorCode::kNone, run.server.sIp);
  }
  return Step::kComplete;
}

void CDownloadThread::KeepPosition(FtpRun& run, uint64_t position) {
  m_pPiece->nReceived = position;
  m_nResumeOffset = position;
  run.ftp->SendQuit();
}

namespace {

// A failed write into the shared file is never reported.
ErrorKind KindOf(const CFtpClient& ftp) {
  return ftp.Outcome() == TransferOutcome::kWriteFailed ? ErrorKind::kSharedWrite : ErrorKind::kOther;
}

}  // namespace

CDownloadThread::FailureText CDownloadThread::ServerFailure(const FtpRun& run, const char* pattern) const {
  const ErrorKind kind = KindOf(*run.ftp);
  return FailureText(platform::FormatText(pattern, run.server.sIp.c_str(), run.server.nPort,
                                          m_strServerType.c_str(), run.ftp->ErrorText().c_str(),
                                          run.ftp->SocketErrorCode(), run.piece.name.c_str(), run.piece.raidNo),
                     kind);
}

CDownloadThread::FailureText CDownloadThread::PieceFailure(const FtpRun& run, const char* pattern) const {
  const ErrorKind kind = KindOf(*run.ftp);
  return FailureText(platform::FormatText(pattern, run.server.sIp.c_str(), run.piece.name.c_str(),
                                          run.piece.raidNo, run.ftp->ErrorText().c_str(),
                                          run.ftp->SocketErrorCode()),
                     kind);
}

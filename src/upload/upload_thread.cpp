#include "upload/upload_thread.h"

#include <system_error>
#include <utility>

#include "control/error_report.h"
#include "platform/paths.h"
#include "transfer/connection_pool.h"
#include "upload/piece_files.h"
#include "upload/upload_text.h"

using vesk::upload::Format;

namespace {

constexpr int kConnectTimeoutSeconds = 7;
constexpr uint64_t kSlowWindowSeconds = 5;
constexpr uint64_t kSlowMinimumBytes = 2097152;
// Stores of one run: the first and three retransmissions after a size mismatch.
constexpr int kRetransmissions = 3;

// The next store goes on from the size the server holds; a size the piece cannot have (past its end)
// starts it again from the beginning.
int64_t ResumeOffset(int64_t remoteSize, uint64_t pieceSize) {
  return remoteSize > 0 && static_cast<uint64_t>(remoteSize) < pieceSize ? remoteSize : 0;
}

// Description of a failed store (or of the rename that ends it), with the client's error text.
std::string StoreFailure(const std::string& address, const std::string& name, const CFtpClient& ftp) {
  return Format("업로드 실패(%s/%s)-%s(%d)", address.c_str(), name.c_str(), ftp.ErrorText().c_str(),
                ftp.SocketErrorCode());
}

}  // namespace

CUploadThread::CUploadThread(std::string workFolder, bool sendErrorLog, CPieceFiles* pieceFiles,
                             JobSignal* jobSignal, CRateLimiter* limiter, CConnectionPool* pool)
    : m_pFtp(std::make_unique<CFtpClient>()),
      m_strWorkFolder(std::move(workFolder)),
      m_bSendErrorLog(sendErrorLog),
      m_pPieceFiles(pieceFiles),
      m_pJobSignal(jobSignal),
      m_pLimiter(limiter),
      m_pPool(pool) {
  m_pFtp->SetRateLimiter(limiter);
  m_errorRecord.nPart = kErrorPartUpload;
}

CUploadThread::~CUploadThread() {
  Quit();
  if (m_hThread.joinable()) m_hThread.join();
}

void CUploadThread::Quit() {
  // The quit mark first: a worker that clears the stop request before a new attempt looks at it again
  // afterwards, so the request set below is never lost.
  m_bQuit = true;
  SetStopRequested(true);
  m_pauseSignal.Wake();
}

void CUploadThread::RequestPause() {
  ++m_nPauses;
  m_bPauseRequest = true;
  // Also before the login: a connect in progress ends at once, and nothing is stored while paused.
  SetStopRequested(true);
}

void CUploadThread::EndPause() {
  SetStopRequested(false);
  m_bPauseRequest = false;
  m_pauseSignal.Wake();
}

void CUploadThread::SetState(UploadWorkerState state) {
  m_nState = state;
  if (m_pJobSignal != nullptr) m_pJobSignal->Wake();
}

void CUploadThread::Retire() {
  if (m_hThread.joinable()) m_hThread.join();
  Release();
}

std::unique_ptr<CFtpClient> CUploadThread::Release() {
  std::lock_guard<std::mutex> guard(m_csFtp);
  if (m_pFtp) {
    m_nRetiredBytes = m_pFtp->BytesDone();
    m_bRetiredLoggedIn = m_pFtp->IsLoggedIn();
  }
  return std::move(m_pFtp);
}

CFtpClient* CUploadThread::TakeOver(std::unique_ptr<CFtpClient> parked) {
  std::unique_ptr<CFtpClient> fresh;
  std::lock_guard<std::mutex> guard(m_csFtp);
  // A stop or pause asked of the worker meanwhile holds for the connection it now uses.
  parked->SetStopRequested(m_pFtp && m_pFtp->IsStopRequested());
  parked->SetRateLimiter(m_pLimiter);
  // Its bytes done still count the piece it carried before, until this worker's store sets them anew.
  m_nStaleBytes = parked->BytesDone();
  m_bStale = true;
  fresh = std::move(m_pFtp);
  m_pFtp = std::move(parked);
  return m_pFtp.get();
}

bool CUploadThread::IsLoggedIn() const {
  std::lock_guard<std::mutex> guard(m_csFtp);
  return m_pFtp ? m_pFtp->IsLoggedIn() : m_bRetiredLoggedIn.load();
}

uint64_t CUploadThread::BytesDone() const {
  std::lock_guard<std::mutex> guard(m_csFtp);
  if (!m_pFtp) return m_nRetiredBytes.load();
  const uint64_t done = m_pFtp->BytesDone();
  // A taken-over connection's count of its earlier piece is none of this worker's bytes.
  if (m_bStale && done == m_nStaleBytes) return 0;
  return done;
}

void CUploadThread::SetStopRequested(bool stop) {
  std::lock_guard<std::mutex> guard(m_csFtp);
  if (m_pFtp) m_pFtp->SetStopRequested(stop);
}

bool CUploadThread::StartWorker(std::unique_ptr<UploadData> item, int64_t fileNo) {
  m_pItem = std::move(item);
  m_nFileNo = fileNo;
  return Launch();
}

bool CUploadThread::Launch() {
  m_nState = UploadWorkerState::kRunning;
  try {
    m_hThread = std::thread([this] { RunUpload(); });
  } catch (const std::system_error&) {
    m_errorRecord.SetError(0, m_nFileNo, ErrorCode::kThreadCreate, "Thread Failed:" + ItemName());
    SetState(UploadWorkerState::kFailed);
    return false;
  }
  return true;
}

bool CUploadThread::ReConnect() {
  // The previous run has set its state and is ending; it must be gone before its record or client change.
  if (m_hThread.joinable()) m_hThread.join();
  ++m_nAttempt;
  if (m_nAttempt > 1) {
    m_errorRecord.SetError(0, m_nFileNo, ErrorCode::kFtpConnect, Format("재접속실패:%d", m_nAttempt));
    return false;
  }
  if (!m_pFtp) return false;
  m_nState = UploadWorkerState::kCreated;
  m_pFtp->ResetControl();
  return Launch();
}

void CUploadThread::Fail(int64_t serverNo, ErrorCode code, const std::string& description) {
  m_errorRecord.SetError(serverNo, m_nFileNo, code, description);
  SetState(UploadWorkerState::kFailed);
}

void CUploadThread::Report(int64_t serverNo, ErrorCode code, const std::string& description) {
  m_errorRecord.SetError(serverNo, m_nFileNo, code, description);
  SendErrorReport(m_errorRecord, m_bSendErrorLog);
}

void CUploadThread::DropTemporaryAfterPause(const std::string& temporary, bool mayHoldTemporary) {
  // The connection of the paused store is closed: a new one is made for the delete, without the stop
  // request of the quit (the connect and every reply stay bounded by their own time-outs).
  if (!mayHoldTemporary || m_pItem == nullptr) return;
  const size_t idx = static_cast<size_t>(m_nAttempt);
  if (idx >= m_pItem->servers.size()) return;
  const ServerInfo& server = m_pItem->servers[idx];
  if (!m_pFtp) return;
  CFtpClient& ftp = *m_pFtp;
  ftp.SetStopRequested(false);
  if (ftp.ConnectWatch(server.sIp, static_cast<uint16_t>(server.nPort), kConnectTimeoutSeconds) &&
      ftp.LoginUser(server.sId, server.sPassword) && ftp.ChangeDir(temporary.substr(0, 2))) {
    ftp.Delete(temporary);
  }
  ftp.SendQuit();
}

// One run of the worker on its item, across its attempts (a pause, a stale connection or a size that
// differs makes another attempt of the same run).
struct CUploadThread::Run {
  std::string name;
  std::string localPath;
  std::string directory;
  // A piece is stored under a name of its own and renamed onto its name only once its size checked out, so
  // that whoever reads the piece's name (a download of another file with the same bytes) always finds a
  // whole piece: the one stored before or this one.
  std::string temporary;
  CFtpClient* ftp = nullptr;
  // A store may have left the temporary file on the server of this run.
  bool mayHoldTemporary = false;
  int retransmissions = 0;
  int64_t offset = 0;
  // A taken-over connection failed this run: only fresh ones from now on.
  bool freshOnly = false;
  // The attempt's own values.
  uint32_t pausesBefore = 0;
  const ServerInfo* server = nullptr;
  int64_t serverNo = -1;
  std::string address;
  bool reused = false;
};

void CUploadThread::RunUpload() {
  UploadData& item = *m_pItem;
  Run run;
  run.ftp = m_pFtp.get();
  run.name = item.Name();
  if (item.servers.empty()) {
    m_errorRecord.SetError(0, -1, ErrorCode::kFtpLogin, "서버 목록 없음-" + run.name);
    SetState(UploadWorkerState::kFailed);
    return;
  }
  run.localPath = vesk::platform::JoinPath(m_strWorkFolder, run.name);
  run.directory = run.name.substr(0, 2);
  run.temporary = item.TemporaryName(m_nFileNo);
  for (;;) {
    Step step = WaitOutPause(run);
    if (step == Step::kGoOn) step = Connect(run);
    if (step == Step::kGoOn) step = Store(run);
    if (step == Step::kGoOn) step = Verify(run);
    if (step == Step::kEnded) return;
  }
}

void CUploadThread::GiveUp(Run& run, const std::string& description) {
  // A run that gives up deletes the temporary file over the open control connection, then fails (code 3).
  if (run.mayHoldTemporary && run.ftp->Delete(run.temporary)) run.mayHoldTemporary = false;
  run.ftp->SendQuit();
  Fail(run.serverNo, ErrorCode::kFtpUpload, description);
}

CUploadThread::Step CUploadThread::WaitOutPause(Run& run) {
  // Read before the pause wait: a pause from here on makes a failed store a pause-caused one.
  run.pausesBefore = m_nPauses;
  if (m_bPauseRequest && !Quitting()) {
    // The job learns that this worker has stopped for the pause: a paused call returns once all have.
    m_bPauseWaiting = true;
    if (m_pJobSignal != nullptr) m_pJobSignal->Wake();
    m_pauseSignal.Wait([this] { return !m_bPauseRequest || Quitting(); });
    m_bPauseWaiting = false;
  }
  run.ftp->SetStopRequested(false);
  // A pause between the wait and the clear above: its stop request is set again.
  if (m_bPauseRequest && !Quitting()) return Step::kAgain;
  if (Quitting()) {
    DropTemporaryAfterPause(run.temporary, run.mayHoldTemporary);
    Fail(-1, ErrorCode::kFtpUpload, Format("업로드 실패(%s/%s)-%s(%d)", "", run.name.c_str(), "Stop", 0));
    return Step::kEnded;
  }
  return Step::kGoOn;
}

CUploadThread::Step CUploadThread::Connect(Run& run) {
  UploadData& item = *m_pItem;
  const size_t idx = static_cast<size_t>(m_nAttempt);
  run.server = idx < item.servers.size() ? &item.servers[idx] : nullptr;
  const ServerInfo* server = run.server;
  run.serverNo = server != nullptr ? server->nServerNo : -1;
  run.address = server != nullptr ? server->sIp : std::string();
  CFtpClient*& ftp = run.ftp;
  // A connection another worker of the job left logged in to this server carries this piece too, unless
  // one already failed this run; it goes back to the login folder first.
  run.reused = false;
  if (server != nullptr && m_pPool != nullptr && !run.freshOnly) {
    if (std::unique_ptr<CFtpClient> parked = m_pPool->Take(ConnectionKey{server->sIp, server->nPort, server->sId})) {
      ftp = TakeOver(std::move(parked));
      run.reused = CConnectionPool::BackToLoginFolder(*ftp);
      if (!run.reused) ftp->SendQuit();
    }
  }
  if (server != nullptr && !run.reused) {
    // The password field of both lines stays empty: a password never goes into a description.
    if (!ftp->ConnectWatch(server->sIp, static_cast<uint16_t>(server->nPort), kConnectTimeoutSeconds)) {
      // A connect cut short by a pause is tried again once the pause is over.
      if (PausedSince(run.pausesBefore) && !Quitting()) return Step::kAgain;
      Fail(run.serverNo, ErrorCode::kFtpConnect,
           Format("FTP 연결 실패(%s:%d@%s/%s)-%s(%d):%s", server->sIp.c_str(), server->nPort, server->sId.c_str(),
                  "", ftp->ErrorText().c_str(), ftp->SocketErrorCode(), run.name.c_str()));
      return Step::kEnded;
    }
    if (!ftp->LoginUser(server->sId, server->sPassword)) {
      if (PausedSince(run.pausesBefore) && !Quitting()) {
        ftp->SendQuit();
        return Step::kAgain;
      }
      Fail(run.serverNo, ErrorCode::kFtpLogin,
           Format("로그인 실패(%s:%d@%s/%s)-%s(%d)", server->sIp.c_str(), server->nPort, server->sId.c_str(), "",
                  ftp->ErrorText().c_str(), ftp->SocketErrorCode()));
      ftp->SendQuit();
      return Step::kEnded;
    }
  }
  if (server != nullptr) {
    item.serverIndex = static_cast<int32_t>(idx);
    // A server without the piece's folder gets it made, so the piece lies where readers look for it.
    if (!ftp->ChangeDir(run.directory) && ftp->FtpSendCmd("MKD " + run.directory, '2')) {
      ftp->ChangeDir(run.directory);
    }
  }
  return Step::kGoOn;
}

CUploadThread::Step CUploadThread::Store(Run& run) {
  CFtpClient* ftp = run.ftp;
  if (PausedSince(run.pausesBefore) && !Quitting()) {
    // Paused before the store began: nothing is sent until the pause is over.
    ftp->SendQuit();
    return Step::kAgain;
  }
  ftp->SetRestartOffset(run.offset);
  if (run.server != nullptr) run.mayHoldTemporary = true;
  const bool stored = ftp->FtpXfer(run.localPath, run.temporary,
                                    run.offset == 0 ? kFtpUpload : kFtpUploadResume, kSlowWindowSeconds,
                                    kSlowMinimumBytes, false);
  m_bStale = false;
  if (stored) return Step::kGoOn;
  if (run.reused && ftp->BytesDone() == static_cast<uint64_t>(run.offset) && !PausedSince(run.pausesBefore) &&
      !Quitting()) {
    // Nothing went over the taken connection (the server had closed it meanwhile): the attempt is made
    // again on a fresh one, as if it had not begun.
    ftp->SendQuit();
    run.freshOnly = true;
    return Step::kAgain;
  }
  if ((m_bPauseRequest || m_nPauses != run.pausesBefore) && !Quitting()) {
    // The resumed store goes on with the same temporary file, from what the server holds of it.
    int64_t size = 0;
    if (!ftp->QueryRemoteSize(run.temporary, &size)) size = 0;
    Report(run.serverNo, ErrorCode::kFtpUpload,
           Format("업로드 실패:일시정지:재전송:(%s/%s)(%d):%" PRIu64 ":%" PRId64 ":%" PRId64, run.address.c_str(),
                  run.name.c_str(), ftp->SocketErrorCode(), ftp->BytesDone(), m_nFileNo, size));
    ftp->SendQuit();
    run.offset = ResumeOffset(size, m_pItem->pieceSize);
    return Step::kAgain;
  }
  GiveUp(run, StoreFailure(run.address, run.name, *ftp));
  return Step::kEnded;
}

CUploadThread::Step CUploadThread::Verify(Run& run) {
  const UploadData& item = *m_pItem;
  CFtpClient* ftp = run.ftp;
  int64_t size = 0;
  if (!ftp->QueryRemoteSize(run.temporary, &size)) {
    Report(run.serverNo, ErrorCode::kFtpUpload,
           Format("업로드 실패:사이즈 실패:(%s/%s)-%s(%d):%" PRIu64 ":%" PRIu64 ":%" PRId64, run.address.c_str(),
                  run.name.c_str(), ftp->ErrorText().c_str(), ftp->SocketErrorCode(), ftp->BytesDone(),
                  item.pieceSize, run.offset));
    size = 0;
  }
  // Sizes are compared as 64-bit values: a piece of 2 GiB or more is verified like any other.
  if (size >= 0 && static_cast<uint64_t>(size) == item.pieceSize) {
    // Whole: it takes the piece's name (replacing at once any piece stored there before).
    if (!ftp->Rename(run.temporary, run.name)) {
      GiveUp(run, StoreFailure(run.address, run.name, *ftp));
      return Step::kEnded;
    }
    if (m_pPieceFiles != nullptr) m_pPieceFiles->Release(run.localPath);
    // The logged-in connection waits for the job's next piece on this server.
    if (m_pPool != nullptr) {
      const ServerInfo& server = *run.server;
      m_pPool->Park(ConnectionKey{server.sIp, server.nPort, server.sId}, Release());
    } else {
      ftp->SendQuit();
    }
    SetState(UploadWorkerState::kDone);
    return Step::kEnded;
  }
  if (run.retransmissions >= kRetransmissions) {
    GiveUp(run, Format("업로드 실패:사이즈 다름:(%s/%s)(%d):%" PRIu64 ":%" PRIu64 ":%" PRId64, run.address.c_str(),
                       run.name.c_str(), ftp->SocketErrorCode(), ftp->BytesDone(), item.pieceSize, size));
    return Step::kEnded;
  }
  Report(run.serverNo, ErrorCode::kFtpUpload,
         Format("업로드 실패:사이즈 다름:재전송:(%s/%s)(%d):%" PRIu64 ":%" PRIu64 ":%" PRId64, run.address.c_str(),
                run.name.c_str(), ftp->SocketErrorCode(), ftp->BytesDone(), item.pieceSize, size));
  ++run.retransmissions;
  ftp->SendQuit();
  run.offset = ResumeOffset(size, item.pieceSize);
  return Step::kAgain;
}

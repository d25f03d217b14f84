#include "download/download_thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <system_error>
#include <vector>

#include "download/download_policy.h"
#include "platform/file.h"
#include "platform/text_format.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "transfer/file_writer.h"
#include "transfer/piece_half.h"

namespace {

constexpr int64_t kAllOnes = -1;
// Pieces are hashed in blocks of this size when they are read back.
constexpr size_t kVerifyBlock = 1 << 20;

std::string Format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  std::string text = vesk::platform::FormatTextList(pattern, arguments);
  va_end(arguments);
  return text;
}

}  // namespace

bool CountsAsSlow(TransferOutcome outcome, bool shared) {
  if (outcome == TransferOutcome::kSlow) return true;
  return shared && (outcome == TransferOutcome::kStopped || outcome == TransferOutcome::kWriteFailed);
}

CDownloadThread::CDownloadThread(const WorkerAssignment& assignment)
    : m_nChunkIndex(assignment.nChunkIndex),
      m_nPieceIndex(assignment.nPieceIndex),
      m_pPiece(assignment.pPiece),
      m_nFileOffset(assignment.nFileOffset),
      m_pFileWriter(assignment.pFileWriter),
      m_params(assignment.params) {
  ClearErrorRecord();
}

CDownloadThread::~CDownloadThread() {
  // Ends a body that still runs: its transfers see the stop switches and its waits are bounded.
  SetPauseSwitches(true, true);
  SetFtpStop(true);
  SetHttpStop(true);
  if (m_thread.joinable()) m_thread.join();
  QuitUnparked();
}

void CDownloadThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void CDownloadThread::Release() {
  Join();
  CConnectionPool* pool = m_params.pConnections;
  const bool park = m_bParkable && pool != nullptr && m_pServer != nullptr && !Paused() && !m_bStopAll;
  if (!park) QuitUnparked();
  m_bParkable = false;
  std::unique_ptr<CFtpClient> ftp;
  {
    std::lock_guard<std::mutex> guard(m_csClients);
    ftp = std::move(m_ftp);
    m_ownFtp.reset();
    m_http.reset();
  }
  if (park) pool->Park(ConnectionKey{m_pServer->sIp, m_pServer->nPort, m_pServer->sId}, std::move(ftp));
}

void CDownloadThread::QuitUnparked() {
  if (m_bParkable && m_ftp) m_ftp->SendQuit();
  m_bParkable = false;
}

bool CDownloadThread::TakeParked(const ServerInfo& server) {
  CConnectionPool* pool = m_params.pConnections;
  if (pool == nullptr) return false;
  std::unique_ptr<CFtpClient> parked = pool->Take(ConnectionKey{server.sIp, server.nPort, server.sId});
  if (!parked) return false;
  parked->ClearTransferState();
  parked->SetRateLimiter(m_params.pRateLimiter);
  parked->SetPatienceLevel(m_params.nConnectLevel);
  {
    std::lock_guard<std::mutex> guard(m_csClients);
    // A stop asked of the worker meanwhile holds for the connection it now uses.
    parked->SetStopRequested(m_ftp->IsStopRequested());
    m_ownFtp = std::move(m_ftp);
    m_ftp = std::move(parked);
  }
  if (CConnectionPool::BackToLoginFolder(*m_ftp)) return true;
  m_ftp->SendQuit();
  std::unique_ptr<CFtpClient> dead;
  {
    std::lock_guard<std::mutex> guard(m_csClients);
    m_ownFtp->SetStopRequested(m_ftp->IsStopRequested());
    dead = std::move(m_ftp);
    m_ftp = std::move(m_ownFtp);
  }
  return false;
}

void CDownloadThread::EnsureClients() {
  std::lock_guard<std::mutex> guard(m_csClients);
  if (!m_ftp) m_ftp = std::make_unique<CFtpClient>();
  if (!m_http) m_http = std::make_unique<CHttpPieceTransfer>();
  m_ftp->SetRateLimiter(m_params.pRateLimiter);
  m_http->SetRateLimiter(m_params.pRateLimiter);
}

std::string CDownloadThread::ServerText() const {
  std::lock_guard<std::mutex> guard(m_csServer);
  return m_pPiece != nullptr && m_pServer != nullptr ? m_pServer->sIp : std::string();
}

std::string CDownloadThread::ServerType() const {
  std::lock_guard<std::mutex> guard(m_csServer);
  return m_strServerType;
}

bool CDownloadThread::IsFtpLoggedIn() const {
  std::lock_guard<std::mutex> guard(m_csClients);
  return m_ftp && m_ftp->IsLoggedIn();
}

void CDownloadThread::SetFtpStop(bool stop) {
  std::lock_guard<std::mutex> guard(m_csClients);
  if (m_ftp) m_ftp->SetStopRequested(stop);
}

void CDownloadThread::SetFtpSlowArmed(bool armed) {
  std::lock_guard<std::mutex> guard(m_csClients);
  if (m_ftp) m_ftp->SetSlowArmed(armed);
}

void CDownloadThread::SetHttpStop(bool stop) {
  std::lock_guard<std::mutex> guard(m_csClients);
  if (!m_http) return;
  if (stop) {
    m_http->RequestStop();
  } else {
    m_http->ClearStop();
  }
}

uint64_t CDownloadThread::SlowBase() const {
  std::lock_guard<std::mutex> guard(m_csClients);
  if (!m_ftp || !m_ftp->IsLoggedIn()) return 0;
  return m_ftp->SlowBase();
}

uint64_t CDownloadThread::ReceivedNow() const {
  std::lock_guard<std::mutex> guard(m_csClients);
  if (m_bHttpActive) return m_http ? m_http->ReceivedTotal() : 0;
  return m_ftp ? m_ftp->BytesDone() : 0;
}

uint64_t CDownloadThread::ReceivedForHalf() const { return std::max(ReceivedNow(), m_nWritten.load()); }

void CDownloadThread::SetPauseSwitches(bool paused, bool stopAll) {
  m_bPaused = paused;
  if (stopAll) m_bStopAll = true;
  if (paused) ++m_nPauseCount;
  PauseGate().Wake();
}

void CDownloadThread::BornFailed(int64_t pieceNo, ErrorCode code, const std::string& description, ErrorKind kind) {
  m_errorRecord.SetError(0, pieceNo, code, description, kind);
  SetState(DownloadWorkerState::kFailed);
}

void CDownloadThread::OnPieceProgress(uint64_t position) {
  m_nWritten = position;
  DownloadInbox* inbox = m_params.pInbox;
  if (inbox == nullptr || m_pPiece == nullptr) return;
  if (!m_bHalfPosted && IsHalfReceived(position, m_pPiece->nSize)) {
    m_bHalfPosted = true;
    inbox->Post(DownloadEvent::OfWorker(DownloadEventKind::kHalfReceived, m_nPosition));
  }
  // The client cannot go while its transfer runs: it is freed only after the body has been joined.
  if (!m_bMeasurePosted && !m_bHttpActive && m_ftp && m_ftp->SlowBase() != 0) {
    m_bMeasurePosted = true;
    inbox->Post(DownloadEvent::OfWorker(DownloadEventKind::kMeasured, m_nPosition));
  }
}

void CDownloadThread::SetState(DownloadWorkerState state) { m_nState = state; }

void CDownloadThread::EndBody(DownloadWorkerState state) {
  DownloadInbox* inbox = m_params.pInbox;
  SetState(state);
  if (inbox != nullptr) inbox->Post(DownloadEvent::OfWorker(DownloadEventKind::kWorkerChanged, m_nPosition));
}

std::optional<uint64_t> CDownloadThread::NoteReceived() {
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> guard(m_csClients);
    if (m_bHttpActive && m_http) {
      count = m_http->ReceivedTotal();
    } else if (m_ftp && m_ftp->IsLoggedIn()) {
      count = m_ftp->BytesDone();
    } else {
      return std::nullopt;
    }
  }
  if (m_pPiece != nullptr) m_pPiece->nReceived = count;
  return count;
}

size_t CDownloadThread::NonZorServerCount() const {
  if (m_pPiece == nullptr || m_pPiece->pServers == nullptr) return 0;
  size_t count = 0;
  for (const auto& server : *m_pPiece->pServers)
    if (server != nullptr && server->sType != "zor") ++count;
  return count;
}

bool CDownloadThread::AllNonZorTried() const { return NonZorServerCount() == m_nNonZorFails; }

void CDownloadThread::ClearErrorRecord() {
  m_errorRecord.nServerNo = kAllOnes;
  m_errorRecord.nFileNo = kAllOnes;
  m_errorRecord.ClearCode();
}

void CDownloadThread::SetError(int64_t serverNo, int64_t pieceNo, ErrorCode code, const FailureText& description) {
  m_errorRecord.SetError(serverNo, pieceNo, code, description.text, description.kind);
}

std::string CDownloadThread::LocalPath() const {
  return vesk::platform::JoinPath(m_params.strWorkFolder, PieceFileName());
}

bool CDownloadThread::StartWorker(bool httpFlag) {
  Join();
  if (m_pPiece == nullptr) {
    SetState(DownloadWorkerState::kFailed);
    SetError(0, kAllOnes, ErrorCode::kServerSelect, "서버 선택 실패::0/0:Server is NULL");
    return false;
  }
  // A piece whose hash is unusable names no file and no remote path: it cannot be fetched.
  if (!m_pPiece->bPlaceholder && !m_pPiece->Usable()) {
    SetState(DownloadWorkerState::kFailed);
    SetError(0, m_pPiece->nRaidNo, ErrorCode::kNoHash, Format("해쉬 없음:%" PRId64 ":%d", m_pPiece->nRaidNo, m_pPiece->nOrder));
    return false;
  }
  static const std::vector<std::unique_ptr<ServerInfo>> kNoServers;
  const auto& servers = m_pPiece->pServers != nullptr ? *m_pPiece->pServers : kNoServers;
  const ServerInfo* last = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_csServer);
    last = m_pServer;
  }
  const ServerChoice choice = ChooseServer(servers, m_nServerIndex, httpFlag, m_bHttpMode, last);
  m_bHttpMode = choice.bHttpMode;
  if (choice.bChosen) {
    const ServerInfo* server = servers[choice.nIndex].get();
    std::lock_guard<std::mutex> guard(m_csServer);
    m_pServer = server;
    m_nServerPos = static_cast<int32_t>(choice.nIndex);
    m_nServerIndex = static_cast<uint32_t>(choice.nIndex);
    m_strServerType = server->sType;
  }
  if (!choice.bChosen && !(choice.bCandidateSeen && m_pServer != nullptr)) {
    SetState(DownloadWorkerState::kFailed);
    std::string text = Format("서버 선택 실패:%s:%u/%zu", PieceFileName().c_str(), m_nServerIndex, servers.size());
    if (m_pServer == nullptr) {
      text += ":Server is NULL";
      SetError(0, kAllOnes, ErrorCode::kServerSelect, text);
    } else {
      SetError(m_pServer->nServerNo, m_pPiece->nRaidNo, ErrorCode::kServerSelect, text);
    }
    return false;
  }
  EnsureClients();
  m_nWritten = 0;
  m_bHalfPosted = false;
  m_bMeasurePosted = false;
  m_pieceWriter.Attach(m_pFileWriter, m_nFileOffset, [this](uint64_t position) { OnPieceProgress(position); });
  SetState(DownloadWorkerState::kTransferring);
  try {
    const bool http = m_bHttpMode && ServerType() != "zor";
    m_thread = std::thread([this, http] {
      if (http) {
        HttpPieceDownload();
      } else {
        FtpPieceDownload();
      }
    });
  } catch (const std::system_error&) {
    SetState(DownloadWorkerState::kFailed);
    const int64_t serverNo = m_pServer != nullptr ? m_pServer->nServerNo : 0;
    SetError(serverNo, m_pServer != nullptr ? m_pPiece->nRaidNo : kAllOnes, ErrorCode::kThreadCreate,
             Format("쓰레드 생성 실패:%s", PieceFileName().c_str()));
    return false;
  }
  return true;
}

bool CDownloadThread::HasNextServer(bool httpFlag) const {
  if (m_pPiece == nullptr) return false;
  if (!m_bHttpMode && httpFlag) return true;
  const size_t count = m_pPiece->pServers != nullptr ? m_pPiece->pServers->size() : 0;
  return m_nServerIndex + 1 < count;
}

bool CDownloadThread::NextServer(bool httpFlag) {
  if (m_pPiece == nullptr) return false;
  Join();
  if (!(!m_bHttpMode && httpFlag)) {
    ++m_nServerIndex;
    const size_t count = m_pPiece->pServers != nullptr ? m_pPiece->pServers->size() : 0;
    if (m_nServerIndex >= count) return false;
    std::lock_guard<std::mutex> guard(m_csClients);
    if (m_ftp) m_ftp->ResetControl();
  }
  SetState(DownloadWorkerState::kWaiting);
  if (!m_bHttpMode && httpFlag) m_bHttpMode = true;
  return StartWorker(httpFlag);
}

bool CDownloadThread::RestartOverHttp() {
  Join();
  SetState(DownloadWorkerState::kWaiting);
  m_bHttpMode = true;
  // The FTP search has run to the end of the list: the HTTP search starts again at its front.
  m_nServerIndex = 0;
  return StartWorker(true);
}

void CDownloadThread::ResetForRedownload() {
  Join();
  if (m_pPiece != nullptr) {
    std::lock_guard<std::mutex> guard(m_pPiece->csLock);
    m_pPiece->bUnavailable = false;
  }
  if (m_pPiece != nullptr) m_pPiece->bDone = false;
  m_nServerIndex = 0;
  m_bHttpMode = false;
  SetPauseSwitches(false, false);
  m_bHttpActive = false;
  m_nNonZorFails = 0;
  m_nResumeOffset = 0;
  SetState(DownloadWorkerState::kWaiting);
}

bool CDownloadThread::Paused() const {
  return m_bPaused || (m_params.pJobPaused != nullptr && m_params.pJobPaused->load());
}

bool CDownloadThread::WaitWhilePaused() {
  // Every switch is changed before the gate is woken, under its lock: a change is never missed. The
  // deadline only bounds each wait; a paused job may stay paused for as long as its host wants.
  while (Paused()) {
    if (m_bStopAll) return false;
    PauseGate().WaitUntil(DownloadInbox::Clock::now() + std::chrono::seconds(1),
                          [this] { return !Paused() || m_bStopAll; });
  }
  return true;
}

std::string CDownloadThread::VerifyPiece(const std::string& localPath) {
  if (!m_params.bVerify) return std::string();
  CMD5Context context;
  std::vector<char> buffer(kVerifyBlock);
  const uint64_t size = m_pPiece->nSize;
  std::string failure;
  if (m_pPiece->IsChecksum()) {
    vesk::platform::File file;
    if (!file.Open(localPath, vesk::platform::File::Mode::kRead)) return "hash check:open fail";
    uint64_t done = 0;
    while (done < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
      const int64_t got = file.ReadAt(buffer.data(), want, done);
      if (got != static_cast<int64_t>(want)) return "hash check:read fail";
      CMD5::MD5Update(context, buffer.data(), want);
      done += want;
    }
  } else {
    uint64_t done = 0;
    while (done < size) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), size - done));
      if (m_pFileWriter == nullptr || !m_pFileWriter->Read(buffer.data(), m_nFileOffset + done, want))
        return "hash check:read fail";
      CMD5::MD5Update(context, buffer.data(), want);
      done += want;
    }
  }
  const std::string digest = CMD5::MD5Final(context);
  if (digest == m_pPiece->sHash) return std::string();
  return "hash mismatch:expected " + m_pPiece->sHash + ":received " + digest;
}

void CDownloadThread::EndSuccess() {
  {
    std::lock_guard<std::mutex> guard(m_pPiece->csLock);
    m_pPiece->bUnavailable = false;
  }
  m_pPiece->bDone = true;
  // The piece's range is final: the disk may start on it while other pieces arrive.
  if (!m_pPiece->IsChecksum() && m_pFileWriter != nullptr)
    m_pFileWriter->StartWriteOut(m_nFileOffset, m_pPiece->nSize);
}

void CDownloadThread::EndFailure(ErrorCode code, const FailureText& description, bool done) {
  {
    std::lock_guard<std::mutex> guard(m_pPiece->csLock);
    m_pPiece->bUnavailable = true;
  }
  m_pPiece->bDone = done;
  if (code != ErrorCode::kNone) {
    std::lock_guard<std::mutex> guard(m_csServer);
    SetError(m_pServer != nullptr ? m_pServer->nServerNo : 0, m_pPiece->nRaidNo, code, description);
  }
}

void CDownloadThread::EndFtp(ErrorCode code, const FailureText& description, bool done, bool quit) {
  if (quit) m_ftp->SendQuit();
  EndFailure(code, description, done);
}

void CDownloadThread::FtpPieceDownload() {
  if (m_pPiece == nullptr || m_pServer == nullptr) {
    EndBody(DownloadWorkerState::kFailed);
    return;
  }
  // The client may change to a connection taken from the job's pool.
  CFtpClient* ftp = m_ftp.get();
  const ServerInfo& server = *m_pServer;
  const std::string name = PieceFileName();
  const std::string localPath = LocalPath();
  const bool checksum = m_pPiece->IsChecksum();
  const uint64_t size = m_pPiece->nSize;
  const int64_t raidNo = m_pPiece->nRaidNo;
  bool sizeRetried = false;
  m_bParkable = false;
  // The client's error text goes into the description; a failed write into the shared file is never
  // reported.
  auto textKind = [&] {
    return ftp->Outcome() == TransferOutcome::kWriteFailed ? ErrorKind::kSharedWrite : ErrorKind::kOther;
  };
  auto ftpText = [&](const char* pattern) {
    const ErrorKind kind = textKind();
    return FailureText(Format(pattern, server.sIp.c_str(), server.nPort, m_strServerType.c_str(),
                              ftp->ErrorText().c_str(), ftp->SocketErrorCode(), name.c_str(), raidNo),
                       kind);
  };
  auto pieceText = [&](const char* pattern) {
    const ErrorKind kind = textKind();
    return FailureText(Format(pattern, server.sIp.c_str(), name.c_str(), raidNo, ftp->ErrorText().c_str(),
                              ftp->SocketErrorCode()),
                       kind);
  };
  auto keepPosition = [&](uint64_t position) {
    m_pPiece->nReceived = position;
    m_nResumeOffset = position;
    ftp->SendQuit();
  };
  DownloadWorkerState endState = DownloadWorkerState::kFailed;
  for (;;) {
    if (!WaitWhilePaused()) {
      EndFailure(ErrorCode::kFtpDownload, pieceText("다운로드 실패-PauseEnd(%s:%s,%" PRId64 "):%s(%d)"), false);
      m_nResumeOffset = ftp->BytesDone();
      break;
    }
    SetState(DownloadWorkerState::kTransferring);
    ftp->SetStopRequested(false);
    // A pause raised from here on ends this attempt as a pause, even once the host has resumed.
    const uint32_t pauseCount = m_nPauseCount;
    // A pause raised while the stop was being cleared is not lost: it is seen here or its stop stays set.
    if (Paused()) continue;
    ftp->SetPatienceLevel(m_params.nConnectLevel);
    // A connection an earlier piece left logged in to this server carries this one; a dead one is
    // replaced by a fresh connection, as if none had been parked.
    const bool reused = TakeParked(server);
    ftp = m_ftp.get();
    if (!reused) {
      if (!ftp->ConnectWatch(server.sIp, static_cast<uint16_t>(server.nPort), 5)) {
        if (PausedSince(pauseCount)) continue;
        if (m_strServerType != "zor") ++m_nNonZorFails;
        EndFailure(ErrorCode::kFtpConnect, ftpText("서버 연결 실패(%s:%d[%s]):%s(%d):%s,%" PRId64), false);
        break;
      }
      // The oldest parked connection of the job makes room for the fresh one, once the server has taken
      // it: a server that refuses (a dead one, in every chunk) costs no other server its parked connection.
      if (m_params.pConnections != nullptr) m_params.pConnections->CloseOldest();
      if (!ftp->LoginUser(server.sId, server.sPassword)) {
        if (PausedSince(pauseCount)) continue;
        EndFailure(ErrorCode::kFtpLogin, ftpText("로그인 실패(%s:%d[%s]):%s(%d):%s,%" PRId64), true);
        break;
      }
    }
    ++m_nAttempt;
    if (!ftp->IsLoggedIn()) {
      EndFailure(ErrorCode::kFtpConnect, ftpText("다운로드실패:연결 실패(%s:%d[%s]):%s(%d):%s,%" PRId64), false);
      break;
    }
    if (!ftp->ChangeDir(name.substr(0, 2))) {
      EndFtp(ErrorCode::kFtpChangeDir, pieceText("변경 실패(%s/%s,%" PRId64 ":%s(%d)"), false, true);
      break;
    }
    const bool checkSpeed = m_strServerType != "dak";
    int64_t remoteSize = 0;
    if (!ftp->QueryRemoteSize(name, &remoteSize)) remoteSize = static_cast<int64_t>(size);
    ftp->SetExpectedSize(static_cast<uint64_t>(remoteSize));
    ftp->SetRestartOffset(static_cast<int64_t>(m_nResumeOffset));
    const int openType = m_nResumeOffset != 0 ? kFtpDownloadResume : kFtpDownload;
    bool ok = false;
    if (checksum) {
      ftp->SetDownloadLimit(size);
      ok = ftp->FtpXfer(localPath, name, ftp->Control(), openType, m_params.nCheckTime, m_params.nCheckSize,
                       checkSpeed);
    } else {
      ok = ftp->FtpXferParallel(&m_pieceWriter, name, ftp->Control(), openType, size, m_nFileOffset,
                               m_params.nCheckTime, m_params.nCheckSize, checkSpeed);
    }
    const uint64_t done = ftp->BytesDone();
    if (!ok) {
      if (PausedSince(pauseCount)) {
        keepPosition(done);
        continue;
      }
      const TransferOutcome outcome = ftp->Outcome();
      m_pPiece->nReceived = done;
      m_nResumeOffset = done;
      ftp->SendQuit();
      EndFailure(CountsAsSlow(outcome, !checksum) ? ErrorCode::kSlowTransfer : ErrorCode::kFtpDownload, pieceText("다운로드 실패(%s:%s,%" PRId64 "):%s(%d)"), false);
      break;
    }
    if (done == size) {
      if (checksum) {
        const int64_t local = vesk::platform::FileSize(localPath);
        const uint64_t localSize = local > 0 ? static_cast<uint64_t>(local) : 0;
        if (localSize != size) {
          if (!sizeRetried) {
            sizeRetried = true;
            keepPosition(localSize);
            continue;
          }
          ftp->SendQuit();
          m_pPiece->nReceived = localSize;
          m_nResumeOffset = localSize;
          EndFailure(ErrorCode::kFtpDownload,
                     Format("다운로드 실패(%s:%s,%" PRId64 "):local size dif:f-%" PRIu64 ":r-%" PRIu64 ":l-%" PRIu64,
                            server.sIp.c_str(), name.c_str(), raidNo, done, size, localSize),
                     false);
          break;
        }
      }
      const std::string mismatch = VerifyPiece(localPath);
      if (!mismatch.empty()) {
        ftp->SendQuit();
        // The next attempt (another server) fetches the whole piece again.
        m_nResumeOffset = 0;
        EndFailure(ErrorCode::kFtpDownload, Format("다운로드 실패(%s:%s,%" PRId64 "):%s", server.sIp.c_str(), name.c_str(), raidNo,
                             mismatch.c_str()),
                   false);
        break;
      }
      // The logged-in connection may carry the job's next piece on this server.
      if (m_params.pConnections != nullptr) {
        m_bParkable = true;
      } else {
        ftp->SendQuit();
      }
      EndSuccess();
      {
        std::lock_guard<std::mutex> guard(m_csServer);
        SetError(server.nServerNo, raidNo, ErrorCode::kNone, server.sIp);
      }
      endState = DownloadWorkerState::kComplete;
      break;
    }
    if (!sizeRetried) {
      sizeRetried = true;
      keepPosition(done);
      continue;
    }
    if (PausedSince(pauseCount)) {
      keepPosition(done);
      continue;
    }
    ftp->SendQuit();
    m_pPiece->nReceived = done;
    m_nResumeOffset = done;
    EndFailure(ErrorCode::kFtpDownload,
               Format("다운로드 실패(%s:%s,%" PRId64 "):size dif:f-%" PRIu64 ":r-%" PRIu64, server.sIp.c_str(),
                      name.c_str(), raidNo, done, size),
               false);
    break;
  }
  // The state is the body's last word: the scheduler may join and restart the worker once it reads it.
  EndBody(endState);
}

void CDownloadThread::HttpPieceDownload() {
  if (m_pPiece == nullptr || m_pServer == nullptr) {
    EndBody(DownloadWorkerState::kFailed);
    return;
  }
  CHttpPieceTransfer& http = *m_http;
  m_bHttpActive = true;
  const std::string name = PieceFileName();
  const std::string localPath = LocalPath();
  const bool checksum = m_pPiece->IsChecksum();
  const uint64_t size = m_pPiece->nSize;
  const int64_t raidNo = m_pPiece->nRaidNo;
  const ServerInfo* server = m_pServer;
  auto urlFor = [&](const ServerInfo* host) { return "http://" + host->sIp + "/" + name.substr(0, 2) + "/" + name; };
  std::string url = urlFor(server);
  int attempts = 0;
  bool retried = false;
  size_t searchPosition = 0;
  DownloadWorkerState endState = DownloadWorkerState::kFailed;
  auto fail = [&](const std::string& description) {
    m_pPiece->nReceived = http.ReceivedTotal();
    m_nResumeOffset = http.ReceivedTotal();
    EndFailure(ErrorCode::kFtpDownload, description, false);
  };
  auto text = [&](const char* pattern) {
    return Format(pattern, server->sIp.c_str(), name.c_str(), raidNo, http.GetErrorText().c_str());
  };
  http.SetSizeLimit(size);
  for (;;) {
    if (!WaitWhilePaused()) {
      // A stop while paused ends the piece without an error of its own.
      {
        std::lock_guard<std::mutex> guard(m_pPiece->csLock);
        m_pPiece->bUnavailable = true;
      }
      m_pPiece->bDone = false;
      m_pPiece->nReceived = http.ReceivedTotal();
      break;
    }
    SetState(DownloadWorkerState::kTransferring);
    http.ClearStop();
    const uint32_t pauseCount = m_nPauseCount;
    // A pause raised while the stop was being cleared is not lost: it is seen here or its stop stays set.
    if (Paused()) continue;
    bool ok = false;
    if (checksum) {
      // The piece file is written whole from its start each time, so it ends up holding exactly the piece.
      vesk::platform::DeleteFile(localPath);
      ok = http.DownloadToFile(localPath, url, "", "", 0, 0);
    } else {
      ok = http.DownloadToShared(&m_pieceWriter, url, "", "", m_nFileOffset, 0);
    }
    if (!ok) {
      if (PausedSince(pauseCount)) continue;
      if (!retried) {
        retried = true;
        continue;
      }
      const ServerInfo* next = nullptr;
      const auto& servers = *m_pPiece->pServers;
      for (size_t i = searchPosition; i < servers.size(); ++i) {
        const ServerInfo* candidate = servers[i].get();
        if (candidate != nullptr && candidate->sType == "dak" && candidate->sIp != server->sIp) {
          next = candidate;
          searchPosition = i;
          break;
        }
      }
      if (next == nullptr) {
        fail(text("다운로드 실패H(%s:%s,%" PRId64 "):%s"));
        break;
      }
      {
        std::lock_guard<std::mutex> guard(m_csServer);
        m_pServer = next;
      }
      server = next;
      url = urlFor(server);
      continue;
    }
    const uint64_t received = http.ReceivedTotal();
    if (received == size) {
      if (checksum) {
        const int64_t local = vesk::platform::FileSize(localPath);
        const uint64_t localSize = local > 0 ? static_cast<uint64_t>(local) : 0;
        if (localSize != size) {
          if (!retried) {
            retried = true;
            continue;
          }
          fail(Format("다운로드 실패H-재다운로드실패(%s:%s,%" PRId64 "):%s:local size diff:%" PRIu64 "/%" PRIu64,
                      server->sIp.c_str(), name.c_str(), raidNo, http.GetErrorText().c_str(), localSize, size));
          break;
        }
      }
      const std::string mismatch = VerifyPiece(localPath);
      if (!mismatch.empty()) {
        fail(Format("다운로드 실패H(%s:%s,%" PRId64 "):%s", server->sIp.c_str(), name.c_str(), raidNo,
                    mismatch.c_str()));
        break;
      }
      EndSuccess();
      endState = DownloadWorkerState::kComplete;
      break;
    }
    if (PausedSince(pauseCount)) continue;
    if (++attempts < 3) continue;
    fail(text("다운로드 실패H-재다운로드실패(%s:%s,%" PRId64 "):%s"));
    break;
  }
  m_bHttpActive = false;
  EndBody(endState);
}

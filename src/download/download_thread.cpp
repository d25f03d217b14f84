/*
 * Runs one piece's transfer on a thread of its own and leaves the result in the worker's state,
 * the piece's marks and the error record. Every start goes through StartWorker: it joins the
 * previous body, checks the piece, chooses a server, readies the clients and launches the FTP or
 * HTTP body; NextServer and RestartOverHttp only move the search before they call it. While a body
 * runs, other threads reach it through atomics, through the clients under m_csClients and through
 * the server under m_csServer. Release may be called only for a finished piece, since it joins the
 * body and then gives up the clients.
 */
#include "download/download_thread.h"

#include <algorithm>
#include <cinttypes>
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

// Stands for "no server" or "no piece" in the error record: ClearErrorRecord puts it in both
// numbers, and failures without a piece or a server pass it as the piece number.
constexpr int64_t kAllOnes = -1;
// Pieces are hashed in blocks of this size when they are read back.
constexpr size_t kVerifyBlock = 1 << 20;

using vesk::platform::FormatText;

}  // namespace

// A kStopped transfer is slow when shared is true and failed when it is false; kSlow counts either
// way.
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
  // Destroying a std::thread that is still joinable ends the process, so the join cannot be
  // skipped. It also has to come before QuitUnparked, which reads m_bParkable and m_ftp as the
  // body left them.
  if (m_thread.joinable()) m_thread.join();
  QuitUnparked();
}

void CDownloadThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void CDownloadThread::Release() {
  Join();
  CConnectionPool* pool = m_params.pConnections;
  // Decided once, after the join and before m_bParkable is cleared, so that the QUIT and the
  // parking below exclude each other.
  const bool park = m_bParkable && pool != nullptr && m_pServer != nullptr && !Paused() && !m_bStopAll;
  if (!park) QuitUnparked();
  m_bParkable = false;
  std::unique_ptr<CFtpClient> ftp;
  {
    // The pointers are emptied under the lock, so a getter called from now on finds no client
    // instead of a freed one. The FTP client outlives the block in a local and is parked, or freed
    // on return, without the lock held.
    std::lock_guard<std::mutex> guard(m_csClients);
    ftp = std::move(m_ftp);
    m_ownFtp.reset();
    m_http.reset();
  }
  if (park) pool->Park(ConnectionKey{m_pServer->sIp, m_pServer->nPort, m_pServer->sId}, std::move(ftp));
}

// Clearing the mark makes a second call harmless: the destructor after Release sends no second
// QUIT.
void CDownloadThread::QuitUnparked() {
  if (m_bParkable && m_ftp) m_ftp->SendQuit();
  m_bParkable = false;
}

// Swaps a pooled connection in for the worker's own client, which waits in m_ownFtp meanwhile. If
// the pooled one fails its first use, the swap is undone and the caller is left with its own
// client, as if nothing had been parked.
bool CDownloadThread::TakeParked(const ServerInfo& server) {
  CConnectionPool* pool = m_params.pConnections;
  if (pool == nullptr) return false;
  std::unique_ptr<CFtpClient> parked = pool->Take(ConnectionKey{server.sIp, server.nPort, server.sId});
  if (!parked) return false;
  // The connection last served another piece, so its transfer state is cleared and this worker's
  // limiter and patience are set before other threads can reach it through m_ftp.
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
  // Talks to the server without m_csClients held. Since m_ftp is already the pooled client,
  // SetFtpStop can still get the lock and reach the connection in use.
  if (CConnectionPool::BackToLoginFolder(*m_ftp)) return true;
  m_ftp->SendQuit();
  std::unique_ptr<CFtpClient> dead;
  {
    std::lock_guard<std::mutex> guard(m_csClients);
    // A stop raised while the pooled client was in place went to that client only; it is copied
    // back before the worker's own client returns.
    m_ownFtp->SetStopRequested(m_ftp->IsStopRequested());
    dead = std::move(m_ftp);
    m_ftp = std::move(m_ownFtp);
  }
  return false;
}

// Creates only what is missing: a restart keeps its clients, while the first start, or one after
// Release, gets new ones.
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

// Holding the lock keeps TakeParked from replacing the client between the test and the call.
// Before the first start and after Release there is no client, and the request is dropped.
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

// With 900 bytes counted by the transfer and a last write that ended at 1000, the result is 1000.
uint64_t CDownloadThread::ReceivedForHalf() const { return std::max(ReceivedNow(), m_nWritten.load()); }

// Passing false for stopAll leaves an earlier stop raised; only the pause switch is set both ways.
void CDownloadThread::SetPauseSwitches(bool paused, bool stopAll) {
  m_bPaused = paused;
  if (stopAll) m_bStopAll = true;
  // Lets a body notice a pause that is already over: if an attempt read 3 and a pause came and
  // went, Paused() is false but the count is 4, so PausedSince(3) is still true.
  if (paused) ++m_nPauseCount;
  PauseGate().Wake();
}

void CDownloadThread::BornFailed(int64_t pieceNo, ErrorCode code, const std::string& description, ErrorKind kind) {
  m_errorRecord.SetError(0, pieceNo, code, description, kind);
  SetState(DownloadWorkerState::kFailed);
}

void CDownloadThread::OnPieceProgress(uint64_t position) {
  // Stored before the early return, because ReceivedForHalf reads it even when the job has no
  // inbox.
  m_nWritten = position;
  DownloadInbox* inbox = m_params.pInbox;
  if (inbox == nullptr || m_pPiece == nullptr) return;
  if (!m_bHalfPosted && IsHalfReceived(position, m_pPiece->nSize)) {
    // The mark limits the event to one per start; PrepareBody clears it for the next.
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
  // The state is set before the event is posted, so a scheduler woken by the event already finds
  // the end state.
  SetState(state);
  if (inbox != nullptr) inbox->Post(DownloadEvent::OfWorker(DownloadEventKind::kWorkerChanged, m_nPosition));
}

// Returns none, not 0, when no client is active, and then leaves the piece's nReceived at its last
// value.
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

// Null entries are skipped: a list of zor, dak, null and dak gives 2.
size_t CDownloadThread::NonZorServerCount() const {
  if (m_pPiece == nullptr || m_pPiece->pServers == nullptr) return 0;
  size_t count = 0;
  for (const auto& server : *m_pPiece->pServers)
    if (server != nullptr && server->sType != "zor") ++count;
  return count;
}

// Also true when the piece has no such server and none has failed, as 0 equals 0.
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

uint64_t CDownloadThread::LocalFileSize(const std::string& path) {
  const int64_t size = vesk::platform::FileSize(path);
  // A negative size cast to uint64_t would pass for an enormous file, so it becomes 0.
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

CDownloadThread::PieceFacts CDownloadThread::Facts() const {
  PieceFacts facts;
  facts.name = PieceFileName();
  facts.localPath = LocalPath();
  facts.checksum = m_pPiece->IsChecksum();
  facts.size = m_pPiece->nSize;
  facts.raidNo = m_pPiece->nRaidNo;
  return facts;
}

bool CDownloadThread::StartWorker(bool httpFlag) {
  // Assigning to a joinable std::thread would end the process, and the steps below change fields
  // that a running body reads.
  Join();
  if (!CheckFetchable() || !SelectServer(httpFlag)) return false;
  PrepareBody();
  return LaunchBody();
}

bool CDownloadThread::CheckFetchable() {
  if (m_pPiece == nullptr) {
    SetState(DownloadWorkerState::kFailed);
    SetError(0, kAllOnes, ErrorCode::kServerSelect, "서버 선택 실패::0/0:Server is NULL");
    return false;
  }
  // A piece whose hash is unusable names no file and no remote path: it cannot be fetched.
  if (!m_pPiece->bPlaceholder && !m_pPiece->Usable()) {
    SetState(DownloadWorkerState::kFailed);
    SetError(0, m_pPiece->nRaidNo, ErrorCode::kNoHash, FormatText("해쉬 없음:%" PRId64 ":%d", m_pPiece->nRaidNo, m_pPiece->nOrder));
    return false;
  }
  return true;
}

bool CDownloadThread::SelectServer(bool httpFlag) {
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
    // Keeps the chosen place, not the place where the search began: if a search from 0 picks entry
    // 2, NextServer goes on from 3.
    m_nServerIndex = static_cast<uint32_t>(choice.nIndex);
    m_strServerType = server->sType;
    return true;
  }
  // No candidate at another address than the server in use: the worker starts again on that one.
  if (choice.bCandidateSeen && m_pServer != nullptr) return true;
  SetState(DownloadWorkerState::kFailed);
  std::string text = FormatText("서버 선택 실패:%s:%u/%zu", PieceFileName().c_str(), m_nServerIndex, servers.size());
  if (m_pServer == nullptr) {
    text += ":Server is NULL";
    SetError(0, kAllOnes, ErrorCode::kServerSelect, text);
  } else {
    SetError(m_pServer->nServerNo, m_pPiece->nRaidNo, ErrorCode::kServerSelect, text);
  }
  return false;
}

void CDownloadThread::PrepareBody() {
  EnsureClients();
  m_nWritten = 0;
  m_bHalfPosted = false;
  m_bMeasurePosted = false;
  m_pieceWriter.Attach(m_pFileWriter, m_nFileOffset, [this](uint64_t position) { OnPieceProgress(position); });
  // Set before the thread exists; set any later, it could overwrite the end state of a body that
  // finishes at once.
  SetState(DownloadWorkerState::kTransferring);
}

bool CDownloadThread::LaunchBody() {
  try {
    // HTTP mode alone is not enough: a zor-type server is still fetched from over FTP.
    const bool http = m_bHttpMode && ServerType() != "zor";
    m_thread = std::thread([this, http] {
      if (http) {
        HttpPieceDownload();
      } else {
        FtpPieceDownload();
      }
    });
  } catch (const std::system_error&) {
    // Replaces the kTransferring that PrepareBody has set, since no body will run to end that
    // state.
    SetState(DownloadWorkerState::kFailed);
    const int64_t serverNo = m_pServer != nullptr ? m_pServer->nServerNo : 0;
    SetError(serverNo, m_pServer != nullptr ? m_pPiece->nRaidNo : kAllOnes, ErrorCode::kThreadCreate,
             FormatText("쓰레드 생성 실패:%s", PieceFileName().c_str()));
    return false;
  }
  return true;
}

// With three servers, index 1 gives true (2 < 3) and index 2 gives false. A first move to HTTP
// needs no further server, so it is true at any index.
bool CDownloadThread::HasNextServer(bool httpFlag) const {
  if (m_pPiece == nullptr) return false;
  if (!m_bHttpMode && httpFlag) return true;
  const size_t count = m_pPiece->pServers != nullptr ? m_pPiece->pServers->size() : 0;
  return m_nServerIndex + 1 < count;
}

bool CDownloadThread::NextServer(bool httpFlag) {
  if (m_pPiece == nullptr) return false;
  Join();
  // The first change to HTTP keeps the index, so the search begins at the current server; any
  // other call steps past it.
  if (!(!m_bHttpMode && httpFlag)) {
    ++m_nServerIndex;
    const size_t count = m_pPiece->pServers != nullptr ? m_pPiece->pServers->size() : 0;
    // Returns before the state is touched, so the last attempt's end state and error record still
    // stand.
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

// The join comes first because the body writes the same marks. Afterwards the search starts at the
// front of the list in FTP mode, and the position kept by an earlier attempt is dropped.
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

// The stop switch is looked at only while Paused() holds; a stop raised without a pause gives true
// here. The destructor raises both.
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
  // With checks off the piece counts as matching, since an empty text means success.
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
      // Limits the last block to what is left: a piece of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
      // MiB.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
      const int64_t got = file.ReadAt(buffer.data(), want, done);
      // A file shorter than the piece fails here as a read error, not later as a hash mismatch.
      if (got != static_cast<int64_t>(want)) return "hash check:read fail";
      CMD5::MD5Update(context, buffer.data(), want);
      done += want;
    }
  } else {
    uint64_t done = 0;
    while (done < size) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), size - done));
      // Data pieces share the target file, so each read is shifted by the piece's own offset.
      if (m_pFileWriter == nullptr || !m_pFileWriter->Read(buffer.data(), m_nFileOffset + done, want))
        return "hash check:read fail";
      CMD5::MD5Update(context, buffer.data(), want);
      done += want;
    }
  }
  const std::string digest = CMD5::MD5Final(context);
  // An exact text comparison: sHash must be written the way MD5Final writes its digest, letter
  // case included.
  if (digest == m_pPiece->sHash) return std::string();
  return "hash mismatch:expected " + m_pPiece->sHash + ":received " + digest;
}

void CDownloadThread::EndSuccess() {
  {
    std::lock_guard<std::mutex> guard(m_pPiece->csLock);
    m_pPiece->bUnavailable = false;
  }
  // Raised only after bUnavailable has been cleared.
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
  // With kNone the piece is still marked unavailable, but the error record keeps what it held.
  if (code != ErrorCode::kNone) {
    std::lock_guard<std::mutex> guard(m_csServer);
    SetError(m_pServer != nullptr ? m_pServer->nServerNo : 0, m_pPiece->nRaidNo, code, description);
  }
}

void CDownloadThread::EndFtp(ErrorCode code, const FailureText& description, bool done, bool quit) {
  // The description was built before this call, so the QUIT cannot change the text that is
  // recorded.
  if (quit) m_ftp->SendQuit();
  EndFailure(code, description, done);
}

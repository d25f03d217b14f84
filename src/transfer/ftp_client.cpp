// The FTP client's own state: construction, the connection record, the texts it leaves behind, the stop
// request and the restart offset. The control connection, the data connections and the transfer loop have
// files of their own.
#include "transfer/ftp_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "transfer/ftp_support.h"
#include "transfer/rate_limiter.h"

namespace net = vesk::platform;

// ResetControl builds the fresh, unconnected record. The stall time set here equals what
// StallSecondsForLevel gives for level 2, so the two must change together.
CFtpClient::CFtpClient() {
  std::memset(m_buffer, 0, sizeof m_buffer);
  ResetControl();
  m_nExpectedSize = 0;
  m_nPatienceLevel = 2;
  m_nStallSeconds = 5;
}

CFtpClient::~CFtpClient() {
  if (m_nData != nullptr) {
    CloseData(m_nData);
    m_nData = nullptr;
  }
  FreeControl();
}

void CFtpClient::FreeControl() {
  if (mp_ftphandle == nullptr) return;
  // A connection that was not ended by SendQuit is closed here rather than left open.
  CloseControlSocket();
  delete mp_ftphandle;
  mp_ftphandle = nullptr;
}

// Brings the client back to its unconnected state: it clears progress, login and stop request,
// closes both connections and builds a new record with an empty line buffer. The old record goes
// first, so after a failed allocation mp_ftphandle is null, which the reply and restart methods
// below check before using it.
void CFtpClient::ResetControl() {
  m_nBytesDone = 0;
  m_bLoggedIn = false;
  SetStopRequested(false);
  m_bSlowArmed = false;
  m_nSlowBase = 0;
  if (m_nData != nullptr) {
    CloseData(m_nData);
    m_nData = nullptr;
  }
  FreeControl();
  FtpHandle* handle = new (std::nothrow) FtpHandle;
  char* buffer = handle != nullptr ? new (std::nothrow) char[kFtpLineBufferSize]() : nullptr;
  if (handle == nullptr || buffer == nullptr) {
    vesk::ftp::Diagnostic("calloc", ENOMEM);
    delete handle;
    return;
  }
  handle->m_pBuffer = buffer;
  handle->m_pPut = handle->m_pGet = buffer;
  handle->m_nAvailable = 0;
  handle->m_nLeft = kFtpLineBufferSize;
  handle->m_nDir = FTPLIB_CONTROL;
  handle->m_nSocket = 0;
  handle->m_nRestartOffset = 0;
  mp_ftphandle = handle;
}

// Resets the results of one transfer only; login, connection and a pending stop request stay as
// they are, unlike in ResetControl.
void CFtpClient::ClearTransferState() {
  m_nBytesDone = 0;
  m_bSlowArmed = false;
  m_nSlowBase = 0;
  m_nDownloadLimit = 0;
  m_nSocketErrorCode = 0;
  SetErrorText("", TransferOutcome::kOk);
}

void CFtpClient::SetStopRequested(bool stop) {
  m_bStop = stop;
  if (!stop) {
    m_stopWaker.Clear();
    return;
  }
  // Set before the wake-ups: a woken wait sees the request.
  m_stopWaker.Signal();
  // Loaded once, so the null check and the call use the same pointer even if another thread
  // changes the member.
  if (CRateLimiter* limiter = m_pRateLimiter.load()) limiter->Wake();
}

void CFtpClient::SetErrorText(const std::string& text, TransferOutcome outcome) {
  std::lock_guard<std::mutex> guard(m_csText);
  m_outcome = outcome;
  std::memset(m_szError, 0, sizeof m_szError);
  // The last byte stays zero, so the text is terminated even when cut: an array of 8 would keep
  // "timed out" as "timed o".
  std::memcpy(m_szError, text.data(), std::min(text.size(), sizeof m_szError - 1));
}

std::string CFtpClient::ErrorText() const {
  std::lock_guard<std::mutex> guard(m_csText);
  return m_szError;
}

TransferOutcome CFtpClient::Outcome() const {
  std::lock_guard<std::mutex> guard(m_csText);
  return m_outcome;
}

void CFtpClient::SetReplyText(const char* text) {
  if (mp_ftphandle == nullptr) return;
  std::lock_guard<std::mutex> guard(m_csText);
  // The %s pattern keeps percent signs in the text from being read as conversions, and longer text
  // is cut to fit.
  std::snprintf(mp_ftphandle->m_szReply, sizeof mp_ftphandle->m_szReply, "%s", text);
}

std::string CFtpClient::ReplyText() const {
  std::lock_guard<std::mutex> guard(m_csText);
  return mp_ftphandle != nullptr ? std::string(mp_ftphandle->m_szReply) : std::string();
}

bool CFtpClient::FailSystemCall(const char* name) {
  CaptureSocketError();
  vesk::ftp::Diagnostic(name, net::LastSocketError());
  return false;
}

std::string CFtpClient::CaptureSocketError() {
  // Read first, because later calls may overwrite the system's last error.
  m_nSocketErrorCode = net::LastSocketError();
  const std::string text = net::SocketErrorText(m_nSocketErrorCode);
  SetErrorText(text);
  return text.substr(0, sizeof m_szError - 1);
}

// The offset lives in the connection record, so ResetControl sets it back to 0.
bool CFtpClient::SetRestartOffset(int64_t offset) {
  if (mp_ftphandle == nullptr || offset < 0) return false;
  mp_ftphandle->m_nRestartOffset = offset;
  return true;
}

int64_t CFtpClient::RestartOffset() const {
  return mp_ftphandle != nullptr ? mp_ftphandle->m_nRestartOffset : 0;
}

// Levels outside 3 to 5, such as 0 or 6, take the shortest time.
uint64_t CFtpClient::StallSecondsForLevel(int level) {
  switch (level) {
    case 3:
      return 10;
    case 4:
    case 5:
      return 15;
    default:
      return 5;
  }
}

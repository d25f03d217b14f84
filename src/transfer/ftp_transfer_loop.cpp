// The FTP client's transfers, run on the caller's thread: a download into a local file or into the shared
// target file, and an upload from a local file. Both downloads go through one receive loop (stop, stall
// bound, size limit, slow-speed rule); every wait is a poll of the socket that a stop request or the stall
// bound ends.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <string>

#include "platform/file.h"
#include "platform/socket.h"
#include "platform/text_format.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_support.h"
#include "transfer/ftp_texts.h"
#include "transfer/piece_half.h"
#include "transfer/rate_limiter.h"

namespace net = vesk::platform;
using namespace vesk::ftp;  // the protocol texts
using vesk::ftp::Diagnostic;
using vesk::platform::File;
using vesk::platform::FormatText;

// ---------------------------------------------------------------------------------------------------------
// Stall bound, pacing and the slow-speed rule

CFtpClient::Deadline CFtpClient::StallBound() const {
  // More than stall seconds plus 3 whole seconds: given up once stall + 4 seconds have passed.
  return m_lastProgress + std::chrono::seconds(m_nStallSeconds + 4);
}

void CFtpClient::Progress() {
  m_lastProgress = Clock::now();
  m_scope.bound = StallBound();
}

bool CFtpClient::StalledBefore(Deadline since) const {
  // More than the stall seconds in whole seconds.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
  return waited > static_cast<int64_t>(m_nStallSeconds);
}

bool CFtpClient::PaceBlock(int64_t bytes) {
  CRateLimiter* limiter = m_pRateLimiter.load();
  if (limiter == nullptr || !limiter->IsLimited()) return true;
  const Deadline asked = Clock::now();
  const bool passed = limiter->Acquire(bytes, [this] { return m_bStop.load(); });
  Progress();
  m_paced += m_lastProgress - asked;
  return passed && !m_bStop;
}

void CFtpClient::RoundBytesDown() {
  const uint64_t done = m_nBytesDone;
  if (done != 0) m_nBytesDone = done - done % 1024;
}

bool CFtpClient::SlowRule(const FtpSpeedRule& rule, ReceiveState& state, int64_t* rate) {
  *rate = state.speedClock.Rate(state.received);
  const int64_t ownSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state.windowStart - m_paced).count();
  if (!state.windowClosed && ownSeconds >= static_cast<int64_t>(rule.slowWindow)) {
    state.windowClosed = true;
    m_nSlowBase = state.received;
  }
  // Until its own window has closed a transfer has no slow base to be judged by, armed or not.
  return m_bSlowArmed && state.windowClosed && m_nSlowBase < rule.slowMinimum;
}

// ---------------------------------------------------------------------------------------------------------
// Starting a transfer

bool CFtpClient::FtpXfer(const std::string& localPath, const std::string& remotePath, int openType,
                         uint64_t slowWindow, uint64_t slowMinimum, bool checkSpeed) {
  FtpTransferRequest request;
  const bool download = openType == kFtpDownload || openType == kFtpDownloadResume;
  request.kind = download ? TransferKind::kLocalDownload : TransferKind::kUpload;
  request.openType = openType;
  request.remotePath = remotePath;
  request.localPath = localPath;
  request.speed = FtpSpeedRule{slowWindow, slowMinimum, checkSpeed};
  if (m_bStop) return false;
  return RunTransfer(request) == 1;
}

bool CFtpClient::FtpXferParallel(CFileWriter* writer, const std::string& remotePath, int openType,
                                 uint64_t pieceSize, uint64_t pieceOffset, uint64_t slowWindow,
                                 uint64_t slowMinimum, bool checkSpeed) {
  if (writer == nullptr) return false;
  FtpTransferRequest request;
  request.kind = TransferKind::kSharedDownload;
  request.openType = openType;
  request.remotePath = remotePath;
  request.writer = writer;
  request.pieceSize = pieceSize;
  request.pieceOffset = pieceOffset;
  request.speed = FtpSpeedRule{slowWindow, slowMinimum, checkSpeed};
  return RunTransfer(request) == 1;
}

int CFtpClient::RunTransfer(const FtpTransferRequest& request) {
  m_nStallSeconds = StallSecondsForLevel(m_nPatienceLevel);
  WaitScope scope;
  scope.stopEnds = true;
  scope.transfer = true;
  scope.boundText = kStallText;
  scope.boundOutcome = TransferOutcome::kStalled;
  ScopedWait waits(*this, scope);
  Progress();
  return request.IsShared() ? RunSharedTransfer(request) : RunLocalTransfer(request);
}

int CFtpClient::RunSharedTransfer(const FtpTransferRequest& request) {
  m_nBytesDone = 0;
  FtpHandle* control = mp_ftphandle;
  if (control == nullptr) {
    SetErrorText(kNoControlText);
    return 0;
  }
  m_nBytesDone = static_cast<uint64_t>(control->m_nRestartOffset);
  FtpHandle* data = OpenTransferData(request, kParallelNoDataText);
  if (data == nullptr) return 0;
  // Only downloads are made this way.
  const bool upload = request.openType == kFtpUpload || request.openType == kFtpUploadResume;
  const int result = upload ? 1 : ReceiveLoop(request, data, nullptr, 0);
  Progress();
  CloseData(data);
  return result;
}

bool CFtpClient::OpenLocalFile(const FtpTransferRequest& request, File& file, int64_t restart) {
  const int type = request.openType;
  const File::Mode mode = type == kFtpDownload         ? File::Mode::kCreate
                          : type == kFtpDownloadResume ? File::Mode::kAppend
                                                       : File::Mode::kRead;
  bool opened = !request.localPath.empty() && file.Open(request.localPath, mode);
  if (opened && type == kFtpUploadResume && !file.Seek(static_cast<uint64_t>(restart))) {
    opened = false;
    file.Close();
  }
  if (opened) return true;
  const int error = file.LastError() != 0 ? file.LastError() : ENOENT;
  net::SetLastSocketError(error);
  CaptureSocketError();
  SetReplyText(net::SocketErrorText(error).c_str());
  return false;
}

int CFtpClient::RunLocalTransfer(const FtpTransferRequest& request) {
  if (m_nData != nullptr) {
    CloseData(m_nData);
    m_nData = nullptr;
  }
  const bool download = !request.IsUpload();
  m_nBytesDone = 0;
  FtpHandle* control = mp_ftphandle;
  const int type = request.openType;
  if (control == nullptr) {
    SetErrorText(kNoControlText);
    return 0;
  }
  if (type != kFtpDownload && type != kFtpDownloadResume && type != kFtpUpload && type != kFtpUploadResume)
    return 0;

  File file;
  const int64_t restart = control->m_nRestartOffset;
  if (!OpenLocalFile(request, file, restart)) return 0;
  // An open that took past the stall bound (a file that blocks, such as a FIFO) is a stalled transfer:
  // nothing is sent once it returns.
  if (Clock::now() >= m_scope.bound) return GiveUpStalled(request.kind, nullptr);
  m_nBytesDone = static_cast<uint64_t>(restart);
  // Where the next block lands in the local file: an appended file may already reach beyond the offset.
  uint64_t position = static_cast<uint64_t>(restart);
  if (type == kFtpDownloadResume && file.Size() > 0)
    position = std::max(position, static_cast<uint64_t>(file.Size()));

  FtpHandle* data = OpenTransferData(request, kNoDataText);
  if (data == nullptr) return 0;
  m_nData = data;
  int result = download ? ReceiveLoop(request, data, &file, position) : SendLoop(data, file);
  Progress();
  file.Close();
  // A store is done only when the server says so; its reply must not answer the next command either.
  if (!download && result == 1) result = FinishStore(data);
  CloseData(m_nData);
  m_nData = nullptr;
  return result;
}

int CFtpClient::FinishStore(FtpHandle* data) {
  const TransferKind kind = TransferKind::kUpload;
  const int socket = data->m_nSocket;
  // The end of the data follows the queued bytes; the socket stays open so that their delivery can be seen.
  net::ShutdownSend(socket);
  int64_t queued = -1;
  vesk::ftp::PeerTookBytes(socket, &queued);
  // While the peer still takes bytes it has not answered yet: the wait follows the delivery, and the stall
  // bound counts from the last byte taken. A reply that comes meanwhile (a refusal) is read at once.
  while (queued > 0) {
    const Deadline check = std::min(Clock::now() + vesk::ftp::kDeliveryCheck, StallBound());
    const WaitEnd end = WaitFor(mp_ftphandle->m_nSocket, false, check, true);
    if (end == WaitEnd::kReady) break;
    // The final reply stays pending: the next command reads it first.
    if (end == WaitEnd::kStopped) return StopTransfer(kind);
    if (end == WaitEnd::kBound) return GiveUpStalled(kind, nullptr);
    if (vesk::ftp::PeerTookBytes(socket, &queued)) Progress();
  }
  // Everything delivered (or the system cannot tell): the server's word has the reply deadline.
  if (ReadFinalReply(ReplyDeadline())) return 1;
  if (m_bStop) StopTransfer(kind);
  return 0;
}

FtpHandle* CFtpClient::OpenTransferData(const FtpTransferRequest& request, const char* noHandleText) {
  Progress();
  // The speed rule starts afresh. The stop request is left alone: one raised by now, or while the data
  // connection opens, ends this transfer.
  m_nSlowBase = 0;
  m_bSlowArmed = false;
  m_paced = Clock::duration::zero();
  m_lastWait = WaitEnd::kReady;
  FtpHandle* data = nullptr;
  const bool ok = OpenDataConnection(request.remotePath, request.openType, request.mode, &data);
  // Its replies, however late, were progress: the stall bound of the data starts now.
  Progress();
  if (m_bStop) {
    CloseData(data);
    StopTransfer(request.kind);
    return nullptr;
  }
  if (!ok) {
    if (m_lastWait == WaitEnd::kBound) GiveUpStalled(request.kind, nullptr);
    return nullptr;
  }
  if (data == nullptr) {
    SetErrorText(noHandleText);
    return nullptr;
  }
  return data;
}

std::string CFtpClient::StopText(TransferKind kind) const {
  switch (kind) {
    case TransferKind::kSharedDownload:
      return FormatText(kSharedStopPattern, m_nSlowBase.load());
    case TransferKind::kUpload:
      return kUploadStopText;
    case TransferKind::kLocalDownload:
      break;
  }
  return FormatText(kLocalStopPattern, m_nSlowBase.load());
}

int CFtpClient::StopTransfer(TransferKind kind) {
  SetErrorText(StopText(kind), TransferOutcome::kStopped);
  return 0;
}

int CFtpClient::GiveUpStalled(TransferKind kind, FtpHandle* data) {
  if (data != nullptr) CloseData(data);
  // A shared-file download keeps whole kilobytes only.
  if (kind == TransferKind::kSharedDownload) RoundBytesDown();
  SetErrorText(kStallText, TransferOutcome::kStalled);
  return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Moving the data

int CFtpClient::ReceiveLoop(const FtpTransferRequest& request, FtpHandle* data, File* file,
                            uint64_t position) {
  const bool shared = request.IsShared();
  ReceiveState state;
  state.file = file;
  state.position = position;
  // Shared file: nothing at or beyond the piece's end. Local file: nothing beyond the download limit.
  state.limit = shared ? request.pieceSize : m_nDownloadLimit.load();
  state.speedClock.Start(1);
  state.windowStart = Clock::now();
  for (;;) {
    const Deadline waitStart = m_lastProgress;
    const bool windowOpen = request.speed.checkSpeed && !state.windowClosed;
    const int got = ReadDataUpTo(data, windowOpen ? kFtpSlowWindowBlockSize : kFtpBlockSize);
    // A shared-file download looks at the stop after every read, one that brought bytes too; a local one
    // after every write, and at a read that a stop ended.
    if (m_bStop && (shared || got <= 0)) return StopTransfer(request.kind);
    if (got <= 0) return EndOfData(request, state);
    const bool stalled = StalledBefore(waitStart);
    if (!PaceBlock(got)) return StopTransfer(request.kind);
    if (!StoreBlock(request, state, got)) return 0;
    // Time spent writing is no stall.
    Progress();
    if (shared && stalled) {
      RoundBytesDown();
      return 0;
    }
    if (!shared && m_bStop) return StopTransfer(request.kind);
    if (request.speed.checkSpeed && EndsSlow(request, state)) return 0;
  }
}

int CFtpClient::EndOfData(const FtpTransferRequest& request, const ReceiveState& state) {
  if (m_lastWait == WaitEnd::kBound) return GiveUpStalled(request.kind, nullptr);
  // On a TCP connection a read of 0 bytes (or a failed one) is the end of the data: a shared-file download
  // is complete when it holds the size the server reported, else its end is "Size is Zero".
  if (request.IsShared() && (m_nExpectedSize == 0 || m_nBytesDone != m_nExpectedSize)) {
    SetErrorText(kSizeIsZero);
    if (m_nSlowBase == 0) m_nSlowBase = state.received;
  }
  return 1;
}

bool CFtpClient::StoreBlock(const FtpTransferRequest& request, ReceiveState& state, int got) {
  const bool shared = request.IsShared();
  const uint64_t reached = (shared ? m_nBytesDone.load() : state.position) + static_cast<uint64_t>(got);
  if (state.limit != 0 && reached > state.limit) {
    SetErrorText(FormatText(kTooMuchDataPattern, reached, state.limit), TransferOutcome::kTooMuch);
    return false;
  }
  if (shared) {
    errno = 0;
    if (!request.writer->Write(m_buffer, request.pieceOffset + m_nBytesDone, static_cast<uint32_t>(got))) {
      net::SetLastSocketError(errno != 0 ? errno : EIO);
      SetErrorText(kSharedWriteFailedText + net::SocketErrorText(net::LastSocketError()),
                   TransferOutcome::kWriteFailed);
      Diagnostic(kSharedWriteDiagnostic, net::LastSocketError());
      return false;
    }
  } else {
    // A plain descriptor write: nothing stays buffered in the process after it.
    const int64_t written = state.file->Write(m_buffer, static_cast<size_t>(got));
    if (written != got) {
      net::SetLastSocketError(state.file->LastError());
      CaptureSocketError();
      Diagnostic(kLocalWriteDiagnostic, state.file->LastError());
      return false;
    }
    state.position += static_cast<uint64_t>(got);
  }
  m_nBytesDone += static_cast<uint64_t>(got);
  state.received += static_cast<uint64_t>(got);
  return true;
}

bool CFtpClient::EndsSlow(const FtpTransferRequest& request, ReceiveState& state) {
  int64_t rate = 0;
  if (!SlowRule(request.speed, state, &rate)) return false;
  if (!request.IsShared()) {
    SetErrorText(FormatText(kSlowPattern, rate, state.received, m_nSlowBase.load()), TransferOutcome::kSlow);
    m_bSlowArmed = false;
    m_nSlowBase = 0;
    return true;
  }
  // A shared-file download past half of its piece finishes, however slow.
  if (IsHalfReceived(m_nBytesDone, request.pieceSize)) {
    m_bSlowArmed = false;
    return false;
  }
  RoundBytesDown();
  SetErrorText(FormatText(kSharedSlowPattern, rate, state.received, m_nSlowBase.load(), m_nBytesDone.load(),
                          request.pieceSize),
               TransferOutcome::kSlow);
  m_nSlowBase = 0;
  return true;
}

int CFtpClient::SendLoop(FtpHandle* data, File& file) {
  const TransferKind kind = TransferKind::kUpload;
  for (;;) {
    const int64_t got = file.Read(m_buffer, sizeof m_buffer);
    if (got <= 0) return 1;
    // Time spent reading the disk, or waiting for the bandwidth limit, is no stall.
    Progress();
    if (!PaceBlock(got)) return StopTransfer(kind);
    const int sent = WriteData(data, m_buffer, static_cast<int>(got));
    if (sent < got) {
      // A send ended by the stop request or the stall bound fails with that reason.
      if (m_bStop) return StopTransfer(kind);
      if (m_lastWait == WaitEnd::kBound) return GiveUpStalled(kind, nullptr);
      CaptureSocketError();
      return 0;
    }
    m_nBytesDone += static_cast<uint64_t>(got);
    // A block that went out slowly is no stall: only a wait without a byte taken ends the store.
    Progress();
    if (m_bStop) return StopTransfer(kind);
  }
}

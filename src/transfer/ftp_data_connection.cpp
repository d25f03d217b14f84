// The FTP client's data connections: opening a passive one (TYPE, PASV, REST, the transfer command, the
// connect to the control connection's peer and the server's 1xx mark), moving bytes over it with bounded
// waits, and closing it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/socket.h"
#include "platform/text_format.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_support.h"
#include "transfer/ftp_texts.h"

namespace net = vesk::platform;
using namespace vesk::ftp;  // the protocol texts
using vesk::ftp::Diagnostic;
using vesk::ftp::IsOneLine;
using vesk::ftp::kCommandLimit;

namespace {

// The data port of a PASV reply ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)"): six numbers of 0 to 255
// after the first "(". The address they name is not used.
bool ParsePassivePort(const char* reply, uint16_t* port) {
  const char* open = std::strchr(reply, '(');
  if (open == nullptr) return false;
  unsigned int numbers[6] = {0};
  if (std::sscanf(open + 1, kPassiveAddressPattern, &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                  &numbers[4], &numbers[5]) != 6)
    return false;
  for (unsigned int number : numbers)
    if (number > 255) return false;
  *port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
  return true;
}

}  // namespace

bool CFtpClient::OpenDataConnection(const std::string& path, int openType, char mode, FtpHandle** data) {
  if (data == nullptr) return false;
  *data = nullptr;
  FtpHandle* control = mp_ftphandle;
  if (control == nullptr) {
    SetErrorText(kNoControlText);
    return false;
  }
  const bool download = openType == kFtpDownload || openType == kFtpDownloadResume;
  const bool upload = openType == kFtpUpload || openType == kFtpUploadResume;
  if (!download && !upload) return false;
  if (!IsOneLine(path)) {
    SetErrorText(kBadArgument);
    return false;
  }
  const std::string command = std::string(download ? kRetrieveWord : kStoreWord) + " " + path;
  net::Ipv4Address peer = 0;
  uint16_t port = 0;
  if (!AskPassivePort(mode, command, &peer, &port)) return false;
  if (control->m_nRestartOffset != 0) {
    const std::string rest =
        vesk::platform::FormatText(kRestartPattern, static_cast<long long>(control->m_nRestartOffset));
    if (!FtpSendCmd(rest, kReplyIntermediate))
      return true;  // no handle: the transfer fails with its own text
  }
  const int socket = StartDataTransfer(command, peer, port);
  if (socket < 0) return false;
  // The transfer has begun: its final reply comes once the data connection has ended.
  m_bFinalReplyPending = true;
  FtpHandle* handle = new (std::nothrow) FtpHandle;
  if (handle == nullptr) {
    Diagnostic("calloc", ENOMEM);
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
    return false;
  }
  handle->m_nDir = download ? FTPLIB_READ : FTPLIB_WRITE;
  handle->m_nSocket = socket;
  handle->m_pControl = control;
  *data = handle;
  return true;
}

bool CFtpClient::AskPassivePort(char mode, const std::string& command, net::Ipv4Address* peer,
                                uint16_t* port) {
  if (!FtpSendCmd(vesk::platform::FormatText(kTypePattern, mode), kReplyCompletion)) return false;
  if (command.size() >= kCommandLimit) return false;
  if (!FtpSendCmd(kPassiveCommand, kReplyCompletion)) return false;
  if (!ParsePassivePort(mp_ftphandle->m_szReply, port)) return false;
  // The data connection goes to the server this control connection reaches, never to an address the
  // reply names (which may be private, or someone else's).
  if (net::PeerAddress(mp_ftphandle->m_nSocket, peer, nullptr)) return true;
  FailSystemCall("getpeername");
  CloseControlSocket();
  return false;
}

int CFtpClient::StartDataTransfer(const std::string& command, net::Ipv4Address peer, uint16_t port) {
  const int socket = net::CreateTcpSocket();
  if (socket < 0) {
    FailSystemCall("socket");
    return -1;
  }
  // A failed step closes the socket; a system call's failure leaves its text (one ended by a stop or a
  // bound has its own already).
  auto drop = [this, socket](const char* name) {
    if (name != nullptr) FailSystemCall(name);
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
    return -1;
  };
  if (!net::SetReuseAddress(socket) || !net::SetNoLinger(socket) || !net::SetNonBlocking(socket))
    return drop("setsockopt");
  const Deadline deadline = ReplyDeadline();
  if (!SendLine(command + kLineEnd, deadline)) return drop(nullptr);
  bool connected = false;
  if (!net::StartConnectIpv4(socket, peer, port, &connected)) return drop("connect");
  if (!connected) {
    const WaitEnd end = WaitFor(socket, true, deadline);
    if (end != WaitEnd::kReady) {
      SetWaitText(end, true);
      return drop(nullptr);
    }
    if (!net::ConnectResult(socket)) return drop("connect");
  }
  if (!ReadReplyBy(kReplyPreliminary, deadline)) return drop(nullptr);
  return socket;
}

CFtpClient::Deadline CFtpClient::DataDeadline() const {
  // A transfer's waits end at its stall bound; outside one, a wait for data is a wait for a reply.
  return m_scope.bound != Deadline::max() ? Deadline::max() : ReplyDeadline();
}

int CFtpClient::ReadDataUpTo(FtpHandle* data, int limit) {
  if (data == nullptr || data->m_nDir != FTPLIB_READ || data->m_nSocket <= 0) return 0;
  const size_t room = static_cast<size_t>(std::clamp(limit, 1, kFtpBlockSize));
  const Deadline deadline = DataDeadline();
  for (;;) {
    if (WaitFor(data->m_nSocket, false, deadline, true) != WaitEnd::kReady) return 0;
    const int64_t got = net::Receive(data->m_nSocket, m_buffer, room);
    if (got < 0 && net::WouldBlock()) continue;
    if (got <= 0) return 0;
    data->m_nTransferred += got;
    return static_cast<int>(got);
  }
}

int CFtpClient::WriteData(FtpHandle* data, const void* bytes, int length) {
  if (data == nullptr || bytes == nullptr || length <= 0 || data->m_nDir != FTPLIB_WRITE || data->m_nSocket <= 0)
    return 0;
  const char* next = static_cast<const char*>(bytes);
  const Deadline deadline = DataDeadline();
  int sent = 0;
  while (sent < length) {
    if (WaitForRoom(data->m_nSocket, deadline) != WaitEnd::kReady) break;
    const int64_t done = net::Send(data->m_nSocket, next + sent, static_cast<size_t>(length - sent));
    if (done < 0 && net::WouldBlock()) continue;
    if (done <= 0) break;
    sent += static_cast<int>(done);
    data->m_nTransferred += done;
    // Every byte accepted is progress: a block that goes out slowly is no stall.
    if (m_scope.transfer) Progress();
  }
  return sent;
}

CFtpClient::WaitEnd CFtpClient::WaitForRoom(int socket, Deadline deadline) {
  int64_t queued = -1;
  for (;;) {
    const Deadline check = std::min(deadline, Clock::now() + vesk::ftp::kDeliveryCheck);
    const WaitEnd end = WaitFor(socket, true, check, true);
    if (end != WaitEnd::kTimeout || check == deadline) return end;
    // No room yet: the system may still be handing queued bytes to the peer, which is progress all the same.
    if (vesk::ftp::PeerTookBytes(socket, &queued) && m_scope.transfer) Progress();
  }
}

void CFtpClient::CloseData(FtpHandle* data) {
  if (data == nullptr) return;
  const int socket = data->m_nSocket;
  if (socket > 0) {
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
  }
  data->m_nSocket = 0;
  delete data;
}

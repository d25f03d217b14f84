// The FTP client's control connection: connecting, bounded waits on a socket, reading replies, sending
// commands, and the commands themselves (login, directory, size, rename, delete, quit).
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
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
using vesk::ftp::kLoginLimit;
using vesk::platform::FormatText;

namespace {

// Wait for room to send QUIT.
constexpr int kQuitRoomMs = 100;

// Reply code and size of a SIZE reply ("213 12345"): two decimal numbers, each after optional blanks. A
// negative size, or one beyond the 64-bit range, is no size.
bool ParseSizeReply(const char* reply, int64_t* size) {
  char* end = nullptr;
  std::strtol(reply, &end, 10);
  if (end == reply) return false;
  const char* rest = end;
  errno = 0;
  const long long value = std::strtoll(rest, &end, 10);
  if (end == rest || errno == ERANGE || value < 0) return false;
  *size = value;
  return true;
}

// Milliseconds from now until the deadline, rounded up so that a wait never ends just before it.
int64_t MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// Where a reply line being read goes: the next byte's place, the room left (its NUL included) and the count
// so far.
struct LineCursor {
  char* out;
  int room;
  int count;
};

// Moves buffered bytes of the control connection into the line, up to its room; true once the line's LF
// came (a CR LF is turned into LF).
bool TakeBufferedLine(FtpHandle& control, LineCursor& line) {
  if (control.m_nAvailable <= 0) return false;
  // Room for the terminating NUL is always kept.
  int take = std::min(control.m_nAvailable, line.room - 1);
  void* found = ::memccpy(line.out, control.m_pGet, '\n', static_cast<size_t>(take));
  if (found != nullptr) take = static_cast<int>(static_cast<char*>(found) - line.out);
  line.count += take;
  line.out += take;
  *line.out = '\0';
  line.room -= take;
  control.m_pGet += take;
  control.m_nAvailable -= take;
  if (found == nullptr) return false;
  if (line.count >= 2 && line.out[-2] == '\r' && line.out[-1] == '\n') {
    line.out[-2] = '\n';
    line.out[-1] = '\0';
    --line.count;
  }
  return true;
}

// Starts the line buffer over once every byte in it has been read.
void RewindWhenRead(FtpHandle& control) {
  if (control.m_pPut != control.m_pGet) return;
  control.m_pPut = control.m_pGet = control.m_pBuffer;
  control.m_nAvailable = 0;
  control.m_nLeft = kFtpLineBufferSize;
}

}  // namespace

void CFtpClient::CloseControlSocket() {
  if (mp_ftphandle == nullptr) return;
  const int socket = mp_ftphandle->m_nSocket;
  if (socket > 0) {
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
  }
  mp_ftphandle->m_nSocket = 0;
  m_bFinalReplyPending = false;
}

// ---------------------------------------------------------------------------------------------------------
// Bounded waits

CFtpClient::Deadline CFtpClient::ReplyDeadline() const { return Clock::now() + m_replyDeadline; }

CFtpClient::WaitEnd CFtpClient::WaitFor(int socket, bool forSend, Deadline deadline, bool onData) {
  // A transfer's stall bound is for its data; its commands have the reply deadline.
  const bool bounded = (onData || !m_scope.transfer) && m_scope.bound <= deadline;
  const Deadline end = bounded ? m_scope.bound : deadline;
  const net::SocketWaker* waker = m_scope.stopEnds ? &m_stopWaker : nullptr;
  for (;;) {
    if (waker != nullptr && m_bStop) return m_lastWait = WaitEnd::kStopped;
    const int64_t left = MillisecondsUntil(end);
    if (left <= 0) return m_lastWait = bounded ? WaitEnd::kBound : WaitEnd::kTimeout;
    const int slice = static_cast<int>(std::min<int64_t>(left, 60'000));
    switch (net::WaitSocket(socket, forSend, waker, slice)) {
      case net::SocketWait::kReady:
      // A socket that cannot be waited on: the receive or send itself reports it.
      case net::SocketWait::kFailed:
        return m_lastWait = WaitEnd::kReady;
      case net::SocketWait::kWoken:
      case net::SocketWait::kTimeout:
        break;
    }
  }
}

void CFtpClient::SetWaitText(WaitEnd end, bool forSend) {
  const int64_t seconds = m_replyDeadline.count();
  switch (end) {
    case WaitEnd::kStopped:
      SetErrorText(m_scope.stopText);
      break;
    case WaitEnd::kBound:
      SetErrorText(m_scope.boundText, m_scope.boundOutcome);
      break;
    case WaitEnd::kTimeout:
      SetErrorText(forSend ? FormatText(kNotSentWithinPattern, seconds)
                           : FormatText(kNoReplyWithinPattern, seconds));
      break;
    case WaitEnd::kReady:
      break;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Connecting

bool CFtpClient::ConnectWatch(const std::string& host, uint16_t port, int timeoutSeconds) {
  if (mp_ftphandle == nullptr) {
    SetErrorText(kNoControlText);
    return false;
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    net::SetLastSocketError(EINVAL);
    CaptureSocketError();
    return false;
  }
  // A connection still open from an earlier server is ended, not leaked.
  CloseControlSocket();
  WaitScope scope;
  scope.stopEnds = true;
  scope.boundText = kConnectTimeoutText;
  scope.stopText = kConnectStopText;
  ScopedWait waits(*this, scope);
  const bool connected = Connect(host, port, timeoutSeconds);
  if (!connected && m_bStop) SetErrorText(kConnectStopText);
  return connected && mp_ftphandle->m_nSocket > 0;
}

bool CFtpClient::Connect(const std::string& hostText, uint16_t defaultPort, int timeoutSeconds) {
  ClearControlRecord();
  if (m_bStop) return false;
  std::string host;
  uint16_t port = defaultPort;
  if (!SplitHostPort(hostText, defaultPort, &host, &port)) return false;
  // A name (not a dotted address) is looked up by the system's resolver, which this thread waits for.
  net::Ipv4Address address = 0;
  if (!net::ResolveIpv4(host, &address)) return FailSystemCall("gethostbyname");
  if (m_bStop) return false;
  const int socket = ConnectSocket(address, port, timeoutSeconds);
  if (socket < 0) return false;
  mp_ftphandle->m_nSocket = socket;
  m_scope.bound = StepBound(timeoutSeconds);
  if (!ReadReply(kReplyCompletion)) {
    CloseControlSocket();
    return false;
  }
  return true;
}

void CFtpClient::ClearControlRecord() {
  FtpHandle* control = mp_ftphandle;
  control->m_nDir = FTPLIB_CONTROL;
  control->m_pControl = nullptr;
  control->m_nTransferred = 0;
  control->m_nRestartOffset = 0;
  control->m_nSocket = 0;
  control->m_pPut = control->m_pGet = control->m_pBuffer;
  control->m_nAvailable = 0;
  control->m_nLeft = kFtpLineBufferSize;
}

CFtpClient::Deadline CFtpClient::StepBound(int timeoutSeconds) {
  // Given up once more than the time-out in whole seconds passed since the previous step.
  return Clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0) + 1);
}

bool CFtpClient::SplitHostPort(const std::string& hostText, uint16_t defaultPort, std::string* host,
                               uint16_t* port) {
  *host = hostText;
  *port = defaultPort;
  const size_t colon = host->find(':');
  if (colon == std::string::npos) return true;
  const std::string service = host->substr(colon + 1);
  host->resize(colon);
  const bool digits = !service.empty() && service.find_first_not_of("0123456789") == std::string::npos;
  bool known = false;
  if (digits) {
    known = service.size() <= 5 && std::stoul(service) != 0 && std::stoul(service) <= 65535;
    if (known) *port = static_cast<uint16_t>(std::stoul(service));
  } else {
    known = net::ResolveTcpService(service, port);
  }
  if (known) return true;
  net::SetLastSocketError(EINVAL);
  CaptureSocketError();
  return false;
}

int CFtpClient::ConnectSocket(net::Ipv4Address address, uint16_t port, int timeoutSeconds) {
  const int socket = net::CreateTcpSocket();
  if (socket < 0) {
    FailSystemCall("socket");
    return -1;
  }
  // A failed step closes the socket; a system call's failure leaves its text (a wait's end has its own).
  const auto drop = [this, socket](const char* name) {
    if (name != nullptr) FailSystemCall(name);
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
    return -1;
  };
  if (!net::SetReuseAddress(socket) || !net::SetNonBlocking(socket)) return drop("setsockopt");
  m_scope.bound = StepBound(timeoutSeconds);
  bool connected = false;
  if (!net::StartConnectIpv4(socket, address, port, &connected)) return drop("connect");
  if (connected) return socket;
  const WaitEnd end = WaitFor(socket, true, Deadline::max());
  if (end != WaitEnd::kReady) {
    SetWaitText(end, true);
    return drop(nullptr);
  }
  if (!net::ConnectResult(socket)) return drop("connect");
  return socket;
}

// ---------------------------------------------------------------------------------------------------------
// Replies

int CFtpClient::ReadReplyLine(char* buffer, int max) {
  WaitEnd end = WaitEnd::kReady;
  Deadline deadline = ReplyDeadline();
  return ReadReplyLineBy(buffer, max, deadline, &end);
}

int CFtpClient::ReadReplyLineBy(char* buffer, int max, Deadline& deadline, WaitEnd* end) {
  *end = WaitEnd::kReady;
  FtpHandle* control = mp_ftphandle;
  if (buffer == nullptr || control == nullptr || control->m_pBuffer == nullptr || max <= 0) return -1;
  LineCursor line{buffer, max, 0};
  bool closed = false;
  buffer[0] = '\0';
  for (;;) {
    if (TakeBufferedLine(*control, line)) return line.count;
    // A line that fills its whole room is dropped: it reads as an empty line.
    if (line.room == 1) {
      buffer[0] = '\0';
      return line.count;
    }
    RewindWhenRead(*control);
    if (closed) return line.count > 0 ? line.count : -1;
    switch (ReceiveReplyBytes(*control, deadline, end)) {
      case ReplyReceive::kFailed:
        return -1;
      case ReplyReceive::kClosed:
        closed = true;
        break;
      case ReplyReceive::kGot:
      case ReplyReceive::kAgain:
        break;
    }
  }
}

CFtpClient::ReplyReceive CFtpClient::ReceiveReplyBytes(FtpHandle& control, Deadline& deadline, WaitEnd* end) {
  const int socket = control.m_nSocket;
  if (socket <= 0) {
    net::SetLastSocketError(ENOTCONN);
    FailSystemCall("read");
    return ReplyReceive::kFailed;
  }
  const WaitEnd waited = WaitFor(socket, false, deadline);
  if (waited != WaitEnd::kReady) {
    *end = waited;
    SetWaitText(waited, false);
    return ReplyReceive::kFailed;
  }
  const int64_t got = net::Receive(socket, control.m_pPut, static_cast<size_t>(control.m_nLeft));
  // Readiness that went away again (a non-blocking socket): wait once more.
  if (got < 0 && net::WouldBlock()) return ReplyReceive::kAgain;
  if (got < 0) {
    FailSystemCall("read");
    return ReplyReceive::kFailed;
  }
  if (got == 0) return ReplyReceive::kClosed;
  // A reply that is arriving is no silent server: its wait starts again.
  if (deadline != Deadline::max()) deadline = ReplyDeadline();
  control.m_nLeft -= static_cast<int>(got);
  control.m_nAvailable += static_cast<int>(got);
  control.m_pPut += got;
  return ReplyReceive::kGot;
}

bool CFtpClient::ReadReply(char expected) {
  return ReadReplyBy(expected, ReplyDeadline());
}

bool CFtpClient::ReadReplyBy(char expected, Deadline deadline, WaitEnd* waitEnd) {
  if (waitEnd != nullptr) *waitEnd = WaitEnd::kReady;
  if (mp_ftphandle == nullptr || mp_ftphandle->m_pBuffer == nullptr) {
    SetErrorText(kNoControlText);
    return false;
  }
  char line[kFtpReplySize];
  int lines = 0;
  int64_t bytes = 0;
  auto readLine = [&]() {
    WaitEnd end = WaitEnd::kReady;
    const int got = ReadReplyLineBy(line, kFtpReplySize, deadline, &end);
    if (waitEnd != nullptr) *waitEnd = end;
    SetReplyText(line);
    if (got == -1) {
      // A wait that ended without a reply has its own text already.
      if (end == WaitEnd::kReady) {
        SetErrorText(line);
        Diagnostic(kControlReadDiagnostic, net::LastSocketError());
      }
      return false;
    }
    ++lines;
    bytes += got;
    return true;
  };
  // No line of a reply cut off by its bounds may pass for the reply (a continuation line may well start
  // with the expected digit).
  auto tooLong = [&]() {
    SetReplyText("");
    SetErrorText(kReplyTooLongText);
    return false;
  };
  if (!readLine()) return false;
  if (line[0] != '\0' && line[1] != '\0' && line[2] != '\0' && line[3] == '-') {
    char marker[5];
    std::memcpy(marker, line, 3);
    marker[3] = ' ';
    marker[4] = '\0';
    do {
      if (lines >= kFtpReplyLineLimit) return tooLong();
      if (!readLine()) return false;
      if (bytes > kFtpReplyByteLimit) return tooLong();
    } while (std::strncmp(line, marker, 4) != 0);
  }
  if (line[0] == expected) return true;
  SetErrorText(line);
  return false;
}

bool CFtpClient::ReadFinalReply(Deadline deadline) {
  m_bFinalReplyPending = false;
  WaitEnd end = WaitEnd::kReady;
  // Only a reply that arrived settles it; one not yet there may still come.
  const bool ok = ReadReplyBy(kReplyCompletion, deadline, &end);
  if (end != WaitEnd::kReady) m_bFinalReplyPending = true;
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Commands

bool CFtpClient::ArgumentFits(const std::string& argument, size_t room, size_t limit) {
  if (argument.size() + room > limit) return false;
  if (IsOneLine(argument)) return true;
  SetErrorText(kBadArgument);
  return false;
}

bool CFtpClient::FtpSendCmd(const std::string& command, char expected) {
  FtpHandle* handle = mp_ftphandle;
  if (handle == nullptr || handle->m_nSocket == 0) {
    SetErrorText(kNoHandleText);
    return false;
  }
  if (handle->m_nDir != FTPLIB_CONTROL) {
    SetErrorText(kNotControlText);
    return false;
  }
  if (!IsOneLine(command)) {
    SetErrorText(kBadArgument);
    return false;
  }
  // The final reply of the last transfer comes first: it must not answer this command.
  if (m_bFinalReplyPending && !ReadFinalReply(ReplyDeadline()) && m_bFinalReplyPending) return false;
  // No reply read for this command must not pass for one: an earlier reply is forgotten first.
  SetReplyText("");
  const Deadline deadline = ReplyDeadline();
  if (!SendLine(command + kLineEnd, deadline)) return false;
  return ReadReplyBy(expected, deadline);
}

bool CFtpClient::SendLine(const std::string& line, Deadline deadline) {
  // A step that a stop ends sends nothing once the stop stands.
  if (m_scope.stopEnds && m_bStop) {
    SetWaitText(WaitEnd::kStopped, true);
    return false;
  }
  const int socket = mp_ftphandle != nullptr ? mp_ftphandle->m_nSocket.load() : 0;
  if (socket <= 0) {
    SetErrorText(kNoHandleText);
    return false;
  }
  for (;;) {
    const WaitEnd room = WaitFor(socket, true, deadline);
    if (room != WaitEnd::kReady) {
      SetWaitText(room, true);
      return false;
    }
    // A command line fits any send buffer with room: a partial send counts as sent.
    const int64_t sent = net::Send(socket, line.data(), line.size());
    if (sent > 0) return true;
    if (sent < 0 && net::WouldBlock()) continue;
    return FailSystemCall("write");
  }
}

bool CFtpClient::LoginUser(const std::string& user, const std::string& password) {
  if (user.size() + 7 > kLoginLimit || password.size() + 7 > kLoginLimit) return false;
  if (!ArgumentFits(user, 7, kLoginLimit) || !ArgumentFits(password, 7, kLoginLimit)) return false;
  FtpHandle* control = mp_ftphandle;
  if (control == nullptr) {
    SetErrorText(kNoControlText);
    return false;
  }
  if (!FtpSendCmd(kUserCommand + user, kReplyIntermediate)) return control->m_szReply[0] == kReplyCompletion;
  if (!FtpSendCmd(kPassCommand + password, kReplyCompletion)) return false;
  m_bLoggedIn = true;
  return true;
}

bool CFtpClient::ChangeDir(const std::string& directory) {
  if (!ArgumentFits(directory, 6, kCommandLimit)) return false;
  return FtpSendCmd(kCwdCommand + directory, kReplyCompletion);
}

bool CFtpClient::QueryRemoteSize(const std::string& name, int64_t* size) {
  if (size == nullptr || !ArgumentFits(name, 7, kCommandLimit)) return false;
  if (!FtpSendCmd(kTypeImage, kReplyCompletion)) return false;
  const std::string command = kSizeCommand + name;
  if (!FtpSendCmd(command, kReplyCompletion)) return false;
  if (ParseSizeReply(mp_ftphandle->m_szReply, size)) return true;
  // The reply read may belong to an earlier command (a stray reply): ask once more.
  if (!FtpSendCmd(command, kReplyCompletion)) return false;
  return ParseSizeReply(mp_ftphandle->m_szReply, size);
}

bool CFtpClient::Rename(const std::string& from, const std::string& to) {
  if (!ArgumentFits(from, 7, kCommandLimit) || !ArgumentFits(to, 7, kCommandLimit)) return false;
  if (!FtpSendCmd(kRenameFromCommand + from, kReplyIntermediate)) return false;
  return FtpSendCmd(kRenameToCommand + to, kReplyCompletion);
}

bool CFtpClient::Delete(const std::string& name) {
  if (!ArgumentFits(name, 7, kCommandLimit)) return false;
  return FtpSendCmd(kDeleteCommand + name, kReplyCompletion);
}

bool CFtpClient::SendQuit() {
  FtpHandle* control = mp_ftphandle;
  if (control == nullptr || control->m_nDir != FTPLIB_CONTROL) return false;
  if (control->m_nSocket == 0) {
    SetReplyText(kNoAnswerReply);
    return false;
  }
  // A server that has stopped reading cannot hold the quit up: QUIT goes out only when there is room for it.
  const int socket = control->m_nSocket;
  if (net::WaitWritable(socket, kQuitRoomMs)) net::Send(socket, kQuitLine, sizeof kQuitLine - 1);
  CloseControlSocket();
  return true;
}

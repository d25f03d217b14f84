#include "transfer/ftp_client.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "transfer/file_writer.h"

namespace net = vesk::platform;

namespace {

// Line bounds of the commands (command word, blank, argument, CR LF).
constexpr size_t kLoginLimit = 64;
constexpr size_t kCommandLimit = 256;

// A name of a failed system call and the C runtime's text for the error, to the library's log.
void Diagnostic(const char* name, int error) {
  net::WriteDiagnostic(std::string(name) + ": " + net::SocketErrorText(error));
}

// A command argument must stay one line: CR, LF or NUL inside it would end the command early and let the
// rest of the text be read as further commands.
bool IsOneLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

constexpr const char* kBadArgument = "FtpSendCmd():bad character in command";

// Slice of every bounded wait on the control connection, and the wait for room to send QUIT.
constexpr int kWaitSliceMs = 10;
constexpr int kQuitRoomMs = 100;

// A watchdog's shutdown of a socket its thread blocks on: whether it succeeds or not (a socket not yet
// connecting), the watchdog's own last socket error stays what it was, for the caller's error record.
void ShutdownQuietly(int socket) {
  const int saved = net::LastSocketError();
  net::ShutdownBoth(socket);
  net::SetLastSocketError(saved);
}

std::string Format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string Format(const char* pattern, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, pattern);
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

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

}  // namespace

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

// ---------------------------------------------------------------------------------------------------------
// Control connection

void CFtpClient::FreeControl() {
  if (mp_ftphandle == nullptr) return;
  // A connection that was not ended by SendQuit is closed here rather than left open.
  CloseControlSocket();
  delete mp_ftphandle;
  mp_ftphandle = nullptr;
}

void CFtpClient::ResetControl() {
  m_plFile = nullptr;
  m_nBytesDone = 0;
  m_bLoggedIn = false;
  m_bStop = false;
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
    Diagnostic("calloc", ENOMEM);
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

void CFtpClient::SetErrorText(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_csText);
  std::memset(m_szError, 0, sizeof m_szError);
  std::memcpy(m_szError, text.data(), std::min(text.size(), sizeof m_szError - 1));
}

std::string CFtpClient::ErrorText() const {
  std::lock_guard<std::mutex> guard(m_csText);
  return m_szError;
}

void CFtpClient::SetReplyText(FtpHandle* handle, const char* text) {
  std::lock_guard<std::mutex> guard(m_csText);
  std::snprintf(handle->m_szReply, sizeof handle->m_szReply, "%s", text);
}

std::string CFtpClient::ReplyText() const {
  std::lock_guard<std::mutex> guard(m_csText);
  return mp_ftphandle != nullptr ? std::string(mp_ftphandle->m_szReply) : std::string();
}

std::string CFtpClient::CaptureSocketError() {
  m_nSocketErrorCode = net::LastSocketError();
  const std::string text = net::SocketErrorText(m_nSocketErrorCode);
  SetErrorText(text);
  return text.substr(0, sizeof m_szError - 1);
}

bool CFtpClient::SetRestartOffset(int64_t offset) {
  if (mp_ftphandle == nullptr || offset < 0) return false;
  mp_ftphandle->m_nRestartOffset = offset;
  return true;
}

int64_t CFtpClient::RestartOffset() const {
  return mp_ftphandle != nullptr ? mp_ftphandle->m_nRestartOffset : 0;
}

void CFtpClient::CloseControlSocket() {
  std::lock_guard<std::mutex> guard(m_csSocket);
  if (mp_ftphandle == nullptr) return;
  const int socket = mp_ftphandle->m_nSocket;
  if (socket > 0) {
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
  }
  mp_ftphandle->m_nSocket = 0;
  if (m_nConnectSocket == socket) m_nConnectSocket = 0;
}

void CFtpClient::DropConnectSocket() {
  std::lock_guard<std::mutex> guard(m_csConnect);
  const int socket = m_nConnectSocket;
  if (socket > 0) {
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
  }
  m_nConnectSocket = 0;
  if (mp_ftphandle != nullptr && mp_ftphandle->m_nSocket == socket) mp_ftphandle->m_nSocket = 0;
}

bool CFtpClient::ConnectWatch(const std::string& host, uint16_t port, int timeoutSeconds) {
  if (mp_ftphandle == nullptr) {
    SetErrorText("Ctrl Zero");
    return false;
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    net::SetLastSocketError(EINVAL);
    CaptureSocketError();
    return false;
  }
  // A connection still open from an earlier server is ended, not leaked.
  CloseControlSocket();

  m_strHost = host;
  m_nPort = port;
  m_nConnectSocket = 0;
  m_bConnectRunning = true;
  m_bConnectResult = false;
  m_bAbandoned = false;
  {
    std::lock_guard<std::mutex> guard(m_csConnect);
    m_bConnectFinished = false;
  }
  m_connectClock.Start(1);
  m_strStatus.clear();
  try {
    m_connectThread = std::thread([this] { ConnectThreadMain(); });
  } catch (const std::system_error&) {
    m_bConnectRunning = false;
    return false;
  }

  bool abandoned = false;
  while (m_bConnectRunning) {
    const bool stop = m_bStop;
    const bool late = !stop && m_connectClock.ElapsedSeconds() > timeoutSeconds;
    if (stop || late) {
      std::lock_guard<std::mutex> guard(m_csConnect);
      if (!m_bConnectFinished) {
        m_strStatus = stop ? "Connect Stop!" : "Connect Timeout!";
        m_bConnectRunning = false;
        m_bAbandoned = true;
        abandoned = true;
        // The blocked connect or receive returns; the socket is closed here once the thread has ended.
        if (m_nConnectSocket > 0) ShutdownQuietly(m_nConnectSocket);
      }
      break;
    }
    net::SleepMilliseconds(10);
  }
  if (abandoned) {
    JoinAbandonedConnect();
  } else {
    m_connectThread.join();
  }
  m_bAbandoned = false;
  if (abandoned) {
    DropConnectSocket();
    SetErrorText(m_strStatus);
    return false;
  }
  return m_bConnectResult && mp_ftphandle->m_nSocket > 0;
}

void CFtpClient::JoinAbandonedConnect() {
  // A shutdown that came just before the thread entered connect found nothing to end: it is repeated until
  // the thread has seen it.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_csConnect);
      if (m_bConnectFinished) break;
      if (m_nConnectSocket > 0) ShutdownQuietly(m_nConnectSocket);
    }
    net::SleepMilliseconds(10);
  }
  m_connectThread.join();
}

void CFtpClient::ConnectThreadMain() {
  const bool connected = Connect();
  {
    std::lock_guard<std::mutex> guard(m_csConnect);
    m_bConnectFinished = true;
    // Given up by the watchdog: the client is left alone; the watchdog closes the socket after the join.
    if (m_bAbandoned) return;
    m_bConnectResult = connected;
  }
  m_bConnectRunning = false;
}

bool CFtpClient::Connect() {
  m_connectClock.Restart();
  FtpHandle* control = mp_ftphandle;
  control->m_nDir = FTPLIB_CONTROL;
  control->m_pControl = nullptr;
  control->m_nTransferred = 0;
  control->m_nRestartOffset = 0;
  control->m_nSocket = 0;
  // Nothing left over from an earlier connection may be read as this server's greeting.
  control->m_pPut = control->m_pGet = control->m_pBuffer;
  control->m_nAvailable = 0;
  control->m_nLeft = kFtpLineBufferSize;

  std::string host = m_strHost;
  uint16_t port = m_nPort;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string service = host.substr(colon + 1);
    host.resize(colon);
    if (!service.empty() && service.find_first_not_of("0123456789") == std::string::npos) {
      if (service.size() > 5 || std::stoul(service) == 0 || std::stoul(service) > 65535) {
        net::SetLastSocketError(EINVAL);
        CaptureSocketError();
        return false;
      }
      port = static_cast<uint16_t>(std::stoul(service));
    } else if (!net::ResolveTcpService(service, &port)) {
      net::SetLastSocketError(EINVAL);
      CaptureSocketError();
      return false;
    }
  }
  m_connectClock.Restart();

  net::Ipv4Address address = 0;
  if (!net::ResolveIpv4(host, &address)) {
    if (Abandoned()) return false;
    CaptureSocketError();
    Diagnostic("gethostbyname", net::LastSocketError());
    return false;
  }
  if (Abandoned()) return false;
  m_connectClock.Restart();

  const int socket = net::CreateTcpSocket();
  if (socket < 0) {
    CaptureSocketError();
    Diagnostic("socket", net::LastSocketError());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(m_csConnect);
    if (m_bAbandoned) {
      net::CloseSocket(socket);
      return false;
    }
    m_nConnectSocket = socket;
  }
  if (!net::SetReuseAddress(socket)) {
    CaptureSocketError();
    Diagnostic("setsockopt", net::LastSocketError());
    DropConnectSocket();
    return false;
  }
  m_connectClock.Restart();

  if (m_bStop) {
    SetErrorText("Stop");
    DropConnectSocket();
    return false;
  }
  if (Abandoned()) return false;
  if (!net::ConnectIpv4(socket, address, port)) {
    if (Abandoned()) return false;
    CaptureSocketError();
    Diagnostic("connect", net::LastSocketError());
    DropConnectSocket();
    return false;
  }
  if (Abandoned()) return false;
  m_connectClock.Restart();

  control->m_nSocket = socket;
  if (!ReadReply('2', control)) {
    if (Abandoned()) return false;
    DropConnectSocket();
    return false;
  }
  m_connectClock.Restart();
  return true;
}

CFtpClient::Deadline CFtpClient::ReplyDeadline() const {
  return std::chrono::steady_clock::now() + std::chrono::seconds(StallSecondsForLevel(PatienceLevel()));
}

CFtpClient::WaitEnd CFtpClient::WaitOnControl(int socket, bool forSend, Deadline deadline) {
  for (;;) {
    if (Abandoned()) return WaitEnd::kAbandoned;
    if (StopCutsWait()) return WaitEnd::kStopped;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const int64_t left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return WaitEnd::kTimeout;
    const int slice = static_cast<int>(std::min<int64_t>(left, kWaitSliceMs));
    if (forSend ? net::WaitWritable(socket, slice) : net::WaitReadable(socket, slice)) return WaitEnd::kReady;
    // A socket that cannot be waited on: the receive or send itself reports it.
    if (net::LastSocketError() != ETIMEDOUT) return WaitEnd::kReady;
  }
}

void CFtpClient::SetWaitText(WaitEnd end, bool forSend) {
  if (end == WaitEnd::kStopped) {
    SetErrorText("Stop");
  } else if (end == WaitEnd::kTimeout) {
    const uint64_t seconds = StallSecondsForLevel(PatienceLevel());
    SetErrorText(forSend ? Format("command not sent within %" PRIu64 " s", seconds)
                         : Format("no reply within %" PRIu64 " s", seconds));
  }
}

int CFtpClient::ReadReplyLine(char* buffer, int max, FtpHandle* handle) {
  WaitEnd end = WaitEnd::kReady;
  return ReadReplyLineBy(buffer, max, handle, ReplyDeadline(), &end);
}

int CFtpClient::ReadReplyLineBy(char* buffer, int max, FtpHandle* handle, Deadline deadline, WaitEnd* end) {
  *end = WaitEnd::kReady;
  if (buffer == nullptr || handle == nullptr || handle->m_pBuffer == nullptr || max <= 0) return -1;
  char* out = buffer;
  int count = 0;
  bool closed = false;
  buffer[0] = '\0';
  for (;;) {
    if (handle->m_nAvailable > 0) {
      // Room for the terminating NUL is always kept.
      int take = std::min(handle->m_nAvailable, max - 1);
      void* end = ::memccpy(out, handle->m_pGet, '\n', static_cast<size_t>(take));
      if (end != nullptr) take = static_cast<int>(static_cast<char*>(end) - out);
      count += take;
      out += take;
      *out = '\0';
      max -= take;
      handle->m_pGet += take;
      handle->m_nAvailable -= take;
      if (end != nullptr) {
        if (count >= 2 && out[-2] == '\r' && out[-1] == '\n') {
          out[-2] = '\n';
          out[-1] = '\0';
          --count;
        }
        return count;
      }
    }
    if (max == 1) {
      buffer[0] = '\0';
      return count;
    }
    if (handle->m_pPut == handle->m_pGet) {
      handle->m_pPut = handle->m_pGet = handle->m_pBuffer;
      handle->m_nAvailable = 0;
      handle->m_nLeft = kFtpLineBufferSize;
    }
    if (closed) return count > 0 ? count : -1;
    const int socket = handle->m_nSocket;
    int64_t got = -1;
    if (socket > 0) {
      const WaitEnd waited = WaitOnControl(socket, false, deadline);
      if (waited != WaitEnd::kReady) {
        *end = waited;
        SetWaitText(waited, false);
        return -1;
      }
      got = net::Receive(socket, handle->m_pPut, static_cast<size_t>(handle->m_nLeft));
    } else {
      net::SetLastSocketError(ENOTCONN);
    }
    if (Abandoned()) return -1;
    if (got < 0) {
      CaptureSocketError();
      Diagnostic("read", net::LastSocketError());
      return -1;
    }
    if (got == 0) closed = true;
    handle->m_nLeft -= static_cast<int>(got);
    handle->m_nAvailable += static_cast<int>(got);
    handle->m_pPut += got;
  }
}

bool CFtpClient::ReadReply(char expected, FtpHandle* handle) {
  return ReadReplyBy(expected, handle, ReplyDeadline());
}

bool CFtpClient::ReadReplyBy(char expected, FtpHandle* handle, Deadline deadline) {
  if (handle == nullptr || handle->m_pBuffer == nullptr) {
    SetErrorText("Ctrl Zero");
    return false;
  }
  char line[kFtpReplySize];
  int lines = 0;
  int64_t bytes = 0;
  auto readLine = [&]() {
    WaitEnd end = WaitEnd::kReady;
    const int got = ReadReplyLineBy(line, kFtpReplySize, handle, deadline, &end);
    if (Abandoned()) return false;
    SetReplyText(handle, line);
    if (got == -1) {
      // A wait that ended without a reply has its own text already.
      if (end == WaitEnd::kReady) {
        SetErrorText(line);
        Diagnostic("Control socket read failed", net::LastSocketError());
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
    SetReplyText(handle, "");
    SetErrorText("reply too long");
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

bool CFtpClient::FtpSendCmd(const std::string& command, char expected, FtpHandle* handle) {
  if (handle == nullptr || handle->m_nSocket == 0) {
    SetErrorText("FtpSendCmd():nControl->handle is NULL");
    return false;
  }
  if (handle->m_nDir != FTPLIB_CONTROL) {
    SetErrorText("FtpSendCmd():nControl->dir != FTPLIB_CONTROL");
    return false;
  }
  if (!IsOneLine(command)) {
    SetErrorText(kBadArgument);
    return false;
  }
  // A transfer thread given up by its watchdog leaves the client alone.
  if (Abandoned()) return false;
  // No reply read for this command must not pass for one: an earlier reply is forgotten first.
  SetReplyText(handle, "");
  const Deadline deadline = ReplyDeadline();
  if (!SendLine(handle, command + "\r\n", deadline)) return false;
  return ReadReplyBy(expected, handle, deadline);
}

bool CFtpClient::SendLine(FtpHandle* handle, const std::string& line, Deadline deadline) {
  // A transfer thread given up by its watchdog, or stopped while it opens, sends nothing more.
  if (Abandoned()) return false;
  if (StopCutsWait()) {
    SetWaitText(WaitEnd::kStopped, true);
    return false;
  }
  const int socket = handle->m_nSocket;
  if (socket <= 0) {
    SetErrorText("FtpSendCmd():nControl->handle is NULL");
    return false;
  }
  const WaitEnd room = WaitOnControl(socket, true, deadline);
  if (room != WaitEnd::kReady) {
    SetWaitText(room, true);
    return false;
  }
  const int64_t sent = net::Send(socket, line.data(), line.size());
  if (Abandoned()) return false;
  if (sent <= 0) {
    CaptureSocketError();
    Diagnostic("write", net::LastSocketError());
    return false;
  }
  return true;
}

bool CFtpClient::LoginUser(const std::string& user, const std::string& password) {
  if (user.size() + 7 > kLoginLimit || password.size() + 7 > kLoginLimit) return false;
  if (!IsOneLine(user) || !IsOneLine(password)) {
    SetErrorText(kBadArgument);
    return false;
  }
  FtpHandle* control = mp_ftphandle;
  if (control == nullptr) {
    SetErrorText("Ctrl Zero");
    return false;
  }
  if (control->m_nSocket == 0) control->m_nSocket = m_nConnectSocket.load();
  if (!FtpSendCmd("USER " + user, '3', control)) return control->m_szReply[0] == '2';
  if (!FtpSendCmd("PASS " + password, '2', control)) return false;
  m_bLoggedIn = true;
  return true;
}

bool CFtpClient::ChangeDir(const std::string& directory) {
  if (directory.size() + 6 > kCommandLimit) return false;
  if (!IsOneLine(directory)) {
    SetErrorText(kBadArgument);
    return false;
  }
  return FtpSendCmd("CWD " + directory, '2', mp_ftphandle);
}

bool CFtpClient::QueryRemoteSize(const std::string& name, int64_t* size) {
  if (size == nullptr || name.size() + 7 > kCommandLimit) return false;
  if (!IsOneLine(name)) {
    SetErrorText(kBadArgument);
    return false;
  }
  FtpHandle* control = mp_ftphandle;
  if (!FtpSendCmd("TYPE I", '2', control)) return false;
  const std::string command = "SIZE " + name;
  if (!FtpSendCmd(command, '2', control)) return false;
  if (ParseSizeReply(control->m_szReply, size)) return true;
  // The reply read may belong to an earlier command (a stray reply, or a transfer's final reply still
  // waiting): ask once more.
  if (!FtpSendCmd(command, '2', control)) return false;
  return ParseSizeReply(control->m_szReply, size);
}

bool CFtpClient::SendQuit() {
  FtpHandle* control = mp_ftphandle;
  if (control == nullptr || control->m_nDir != FTPLIB_CONTROL) return false;
  if (control->m_nSocket == 0) {
    SetReplyText(control, "error: no anwser from server\n");
    return false;
  }
  static const char kQuit[] = "QUIT\r\n";
  // A server that has stopped reading cannot hold the quit up: QUIT goes out only when there is room for it.
  const int socket = control->m_nSocket;
  if (net::WaitWritable(socket, kQuitRoomMs)) net::Send(socket, kQuit, sizeof kQuit - 1);
  CloseControlSocket();
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Data connections

bool CFtpClient::RecordDataSocket(int socket) {
  std::lock_guard<std::mutex> guard(m_csSocket);
  if (m_bAbandoned) return false;
  m_nDataSocket = socket;
  return true;
}

bool CFtpClient::OpenDataConnection(const std::string& path, int openType, char mode, FtpHandle* control,
                                    FtpHandle** data) {
  if (data == nullptr) return false;
  *data = nullptr;
  if (control == nullptr) {
    SetErrorText("Ctrl Zero");
    return false;
  }
  const bool download = openType == kFtpDownload || openType == kFtpDownloadResume;
  const bool upload = openType == kFtpUpload || openType == kFtpUploadResume;
  if (!download && !upload) return false;
  if (!IsOneLine(path)) {
    SetErrorText(kBadArgument);
    return false;
  }

  char typeCommand[16];
  std::snprintf(typeCommand, sizeof typeCommand, "TYPE %c", mode);
  if (!FtpSendCmd(typeCommand, '2', control)) return false;
  const std::string command = std::string(download ? "RETR" : "STOR") + " " + path;
  if (command.size() >= kCommandLimit) return false;
  if (!FtpSendCmd("PASV", '2', control)) return false;
  const char* open = std::strchr(control->m_szReply, '(');
  if (open == nullptr) return false;
  unsigned int numbers[6] = {0};
  if (std::sscanf(open + 1, "%u,%u,%u,%u,%u,%u", &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                  &numbers[4], &numbers[5]) != 6)
    return false;
  for (unsigned int number : numbers)
    if (number > 255) return false;

  // The data connection goes to the server this control connection reaches, never to an address the
  // reply names (which may be private, or someone else's).
  net::Ipv4Address peer = 0;
  if (!net::PeerAddress(control->m_nSocket, &peer, nullptr)) {
    CaptureSocketError();
    Diagnostic("getpeername", net::LastSocketError());
    CloseControlSocket();
    return false;
  }
  const uint16_t port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);

  if (control->m_nRestartOffset != 0) {
    const std::string rest = Format("REST %lld", static_cast<long long>(control->m_nRestartOffset));
    if (!FtpSendCmd(rest, '3', control)) return true;  // no handle: the transfer fails with its own text
  }

  const int socket = net::CreateTcpSocket();
  if (socket < 0) {
    CaptureSocketError();
    Diagnostic("socket", net::LastSocketError());
    return false;
  }
  if (!RecordDataSocket(socket)) {
    net::CloseSocket(socket);
    return false;
  }
  auto drop = [&](const char* name) {
    if (name != nullptr && !Abandoned() && !m_bStop) {
      CaptureSocketError();
      Diagnostic(name, net::LastSocketError());
    }
    std::lock_guard<std::mutex> guard(m_csSocket);
    net::ShutdownBoth(socket);
    net::CloseSocket(socket);
    if (m_nDataSocket == socket) m_nDataSocket = 0;
    return false;
  };
  if (!net::SetReuseAddress(socket) || !net::SetNoLinger(socket)) return drop("setsockopt");
  const Deadline deadline = ReplyDeadline();
  if (!SendLine(control, command + "\r\n", deadline)) return drop(nullptr);
  // From here a stop request wakes the connect by shutting the socket down (WakeForStop); one that came
  // before it is seen here.
  if (Abandoned() || m_bStop) return drop(nullptr);
  if (!net::ConnectIpv4(socket, peer, port)) return drop("connect");
  if (Abandoned() || m_bStop) return drop(nullptr);
  if (!ReadReplyBy('1', control, deadline)) return drop(nullptr);

  FtpHandle* handle = new (std::nothrow) FtpHandle;
  if (handle == nullptr) {
    Diagnostic("calloc", ENOMEM);
    return drop(nullptr);
  }
  handle->m_nDir = download ? FTPLIB_READ : FTPLIB_WRITE;
  handle->m_nSocket = socket;
  handle->m_pControl = control;
  *data = handle;
  return true;
}

int CFtpClient::ReadData(FtpHandle* data) {
  if (data == nullptr || data->m_nDir != FTPLIB_READ || data->m_nSocket <= 0) return 0;
  const int64_t got = net::Receive(data->m_nSocket, m_buffer, sizeof m_buffer);
  if (got <= 0) return 0;
  data->m_nTransferred += got;
  return static_cast<int>(got);
}

int CFtpClient::WriteData(FtpHandle* data, const void* bytes, int length) {
  if (data == nullptr || bytes == nullptr || length <= 0 || data->m_nDir != FTPLIB_WRITE || data->m_nSocket <= 0)
    return 0;
  const int64_t sent = net::Send(data->m_nSocket, bytes, static_cast<size_t>(length));
  if (sent <= 0) return 0;
  data->m_nTransferred += sent;
  return static_cast<int>(sent);
}

void CFtpClient::CloseData(FtpHandle* data) {
  if (data == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(m_csSocket);
    const int socket = data->m_nSocket;
    if (socket > 0) {
      net::ShutdownBoth(socket);
      net::CloseSocket(socket);
      if (m_nDataSocket == socket) m_nDataSocket = 0;
    }
    data->m_nSocket = 0;
  }
  delete data;
}

// ---------------------------------------------------------------------------------------------------------
// Transfers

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

bool CFtpClient::BeginIo() {
  std::lock_guard<std::mutex> guard(m_csSocket);
  if (m_bAbandoned) return false;
  m_bInIo = true;
  return true;
}

bool CFtpClient::AbandonTransfer() {
  std::lock_guard<std::mutex> guard(m_csSocket);
  if (m_bInIo || !m_bTransferRunning) return false;
  m_bAbandoned = true;
  const int data = m_nDataSocket;
  if (data > 0) ShutdownQuietly(data);
  // Still opening: the thread may wait for a reply on the control connection.
  if (m_bOpening && mp_ftphandle != nullptr && mp_ftphandle->m_nSocket > 0)
    ShutdownQuietly(mp_ftphandle->m_nSocket);
  return true;
}

void CFtpClient::JoinAbandonedTransfer() {
  // A shutdown that came just before the thread entered its data connect found nothing to end: it is
  // repeated until the thread has ended.
  while (m_bTransferRunning) {
    {
      std::lock_guard<std::mutex> guard(m_csSocket);
      const int data = m_nDataSocket;
      if (data > 0) ShutdownQuietly(data);
      if (m_bOpening && mp_ftphandle != nullptr && mp_ftphandle->m_nSocket > 0)
        ShutdownQuietly(mp_ftphandle->m_nSocket);
    }
    net::SleepMilliseconds(10);
  }
}

void CFtpClient::WakeForStop() {
  std::lock_guard<std::mutex> guard(m_csSocket);
  if (!m_bTransferRunning) return;
  // Repeated at every check while the stop stands, so a connect entered just after one shutdown meets the
  // next. The thread itself closes the socket; a closed one is no longer recorded here.
  const int data = m_nDataSocket;
  if (data > 0) ShutdownQuietly(data);
}

std::string CFtpClient::StopText(bool parallel) const {
  if (parallel) return Format("none res:Stop FTP:%" PRIu64, m_nSlowBase.load());
  if (m_nOpenType == kFtpUpload || m_nOpenType == kFtpUploadResume) return "Stop FTP";
  return Format("Stop FTP:%" PRIu64, m_nSlowBase.load());
}

bool CFtpClient::WatchTransfer(bool parallel) {
  while (m_bTransferRunning) {
    const int64_t elapsed = m_xferClock.ElapsedSeconds();
    const int64_t stall = static_cast<int64_t>(m_nStallSeconds.load());
    if (m_bStop) WakeForStop();
    if (m_bInIo) {
      m_xferClock.Restart();
      m_bStalled = false;
    } else if (elapsed > stall && !m_bStalled) {
      m_bStalled = true;
    } else if (elapsed > stall + 3 && m_bStalled) {
      if (AbandonTransfer()) return true;
    }
    net::SleepMilliseconds(parallel && m_bInIo ? 1 : 10);
  }
  return false;
}

void CFtpClient::RoundBytesDown() {
  const uint64_t done = m_nBytesDone;
  if (done != 0) m_nBytesDone = done - done % 1024;
}

bool CFtpClient::SlowRule(CTransferClock& speedClock, uint64_t received, bool* windowClosed, int64_t* rate) {
  *rate = speedClock.Rate(received);
  if (!*windowClosed && speedClock.ElapsedSeconds() >= static_cast<int64_t>(m_nSlowWindow)) {
    *windowClosed = true;
    m_nSlowBase = received;
  }
  // Until its own window has closed a transfer has no slow base to be judged by, armed or not.
  return m_bSlowArmed && *windowClosed && m_nSlowBase < m_nSlowMinimum;
}

void CFtpClient::PrepareTransfer(const std::string& remotePath, FtpHandle* control, int openType,
                                 uint64_t slowWindow, uint64_t slowMinimum, bool checkSpeed) {
  m_strRemotePath = remotePath;
  nControl = control;
  m_nOpenType = openType;
  m_nSlowWindow = slowWindow;
  m_nSlowMinimum = slowMinimum;
  m_bCheckSpeed = checkSpeed;
  m_cMode = 'I';
  m_bTransferRunning = true;
  m_nDataSocket = 0;
  m_nTransferResult = 0;
}

bool CFtpClient::RunUnderWatchdog(bool parallel, bool* killed) {
  m_bStalled = false;
  m_bInIo = false;
  m_bAbandoned = false;
  m_xferClock.Start(1);
  m_xferClock.Restart();
  m_nStallSeconds = StallSecondsForLevel(m_nPatienceLevel);
  try {
    m_xferThread = std::thread([this, parallel] {
      m_nTransferResult = parallel ? RunFtpXferParallelThread() : RunFtpXferThread();
      m_bTransferRunning = false;
    });
  } catch (const std::system_error&) {
    m_bTransferRunning = false;
    return false;
  }
  *killed = WatchTransfer(parallel);
  if (*killed) JoinAbandonedTransfer();
  m_xferThread.join();
  m_bAbandoned = false;
  m_bTransferRunning = false;
  return true;
}

bool CFtpClient::FtpXfer(const std::string& localPath, const std::string& remotePath, FtpHandle* control,
                         int openType, uint64_t slowWindow, uint64_t slowMinimum, bool checkSpeed) {
  m_paramlocalfile = localPath;
  PrepareTransfer(remotePath, control, openType, slowWindow, slowMinimum, checkSpeed);
  if (m_bStop) {
    m_bTransferRunning = false;
    return false;
  }
  bool killed = false;
  if (!RunUnderWatchdog(false, &killed)) return false;
  if (killed) {
    if (m_nData != nullptr) {
      CloseData(m_nData);
      m_nData = nullptr;
    }
    SetErrorText("FtpXfer Timeout!");
    return false;
  }
  return m_nTransferResult == 1;
}

FtpHandle* CFtpClient::OpenTransferData(FtpHandle* control, const char* noHandleText, bool parallel) {
  m_xferClock.Restart();
  // The speed rule starts afresh. The stop request is left alone: one raised by now, or while the data
  // connection opens, ends this transfer.
  m_nSlowBase = 0;
  m_bSlowArmed = false;
  FtpHandle* data = nullptr;
  m_bOpening = true;
  const bool ok = OpenDataConnection(m_strRemotePath, m_nOpenType, m_cMode, control, &data);
  m_bOpening = false;
  if (Abandoned()) {
    CloseData(data);
    return nullptr;
  }
  if (m_bStop) {
    CloseData(data);
    SetErrorText(StopText(parallel));
    return nullptr;
  }
  if (!ok) return nullptr;
  if (data == nullptr) {
    SetErrorText(noHandleText);
    return nullptr;
  }
  return data;
}

int CFtpClient::RunFtpXferThread() {
  if (m_nData != nullptr) {
    CloseData(m_nData);
    m_nData = nullptr;
  }
  m_bStalled = false;
  m_nBytesDone = 0;
  FtpHandle* control = nControl;
  const int type = m_nOpenType;
  const bool download = type == kFtpDownload || type == kFtpDownloadResume;
  const bool upload = type == kFtpUpload || type == kFtpUploadResume;
  if (control == nullptr) {
    SetErrorText("Ctrl Zero");
    return 0;
  }
  if (!download && !upload) return 0;

  using vesk::platform::File;
  File file;
  const File::Mode mode = type == kFtpDownload ? File::Mode::kCreate
                          : type == kFtpDownloadResume ? File::Mode::kAppend
                                                       : File::Mode::kRead;
  const int64_t restart = control->m_nRestartOffset;
  bool opened = !m_paramlocalfile.empty() && file.Open(m_paramlocalfile, mode);
  if (opened && type == kFtpUploadResume && !file.Seek(static_cast<uint64_t>(restart))) {
    opened = false;
    file.Close();
  }
  if (!opened) {
    const int error = file.LastError() != 0 ? file.LastError() : ENOENT;
    net::SetLastSocketError(error);
    CaptureSocketError();
    SetReplyText(control, net::SocketErrorText(error).c_str());  // strerror is not thread-safe
    return 0;
  }
  m_nBytesDone = static_cast<uint64_t>(restart);
  // Where the next block lands in the local file: an appended file may already reach beyond the offset.
  uint64_t position = static_cast<uint64_t>(restart);
  if (type == kFtpDownloadResume && file.Size() > 0)
    position = std::max(position, static_cast<uint64_t>(file.Size()));
  const uint64_t limit = m_nDownloadLimit;

  FtpHandle* data = OpenTransferData(control, "RunFtpXferThread():m_nData is NULL", false);
  if (data == nullptr) return 0;
  m_nData = data;

  auto closeData = [this] {
    CloseData(m_nData);
    m_nData = nullptr;
  };
  int result = 1;
  if (download) {
    CTransferClock speedClock;
    speedClock.Start(1);
    uint64_t received = 0;
    bool windowClosed = false;
    for (;;) {
      const int got = ReadData(m_nData);
      if (Abandoned()) {
        closeData();
        return 0;
      }
      if (got <= 0) {
        // Also a receive woken by the stop request: that is no end of data.
        if (m_bStop) {
          SetErrorText(StopText(false));
          closeData();
          return 0;
        }
        break;
      }
      m_xferClock.Restart();
      const uint64_t reached = position + static_cast<uint64_t>(got);
      if (limit != 0 && reached > limit) {
        SetErrorText(Format("Too much data:%" PRIu64 "/%" PRIu64, reached, limit));
        closeData();
        return 0;
      }
      if (!BeginIo()) {
        closeData();
        return 0;
      }
      // A plain descriptor write: nothing stays buffered in the process after it.
      const int64_t written = file.Write(m_buffer, static_cast<size_t>(got));
      if (written != got) {
        net::SetLastSocketError(file.LastError());
        CaptureSocketError();
        Diagnostic("m_paramlocalfile write", file.LastError());
        result = 0;
        closeData();
        break;
      }
      received += static_cast<uint64_t>(got);
      position += static_cast<uint64_t>(got);
      m_nBytesDone += static_cast<uint64_t>(got);
      EndIo();
      if (m_bStop) {
        SetErrorText(StopText(false));
        closeData();
        return 0;
      }
      if (m_bCheckSpeed) {
        int64_t rate = 0;
        if (SlowRule(speedClock, received, &windowClosed, &rate)) {
          SetErrorText(Format("Speed is slow(%" PRId64 "/%" PRIu64 "):%" PRIu64, rate, received,
                              m_nSlowBase.load()));
          closeData();
          m_bSlowArmed = false;
          m_nSlowBase = 0;
          return 0;
        }
      }
    }
  } else {
    for (;;) {
      // Only the disk read holds the watchdog off: a send that blocks because the server stopped reading
      // is a stall like any other.
      if (!BeginIo()) {
        closeData();
        return 0;
      }
      const int64_t got = file.Read(m_buffer, sizeof m_buffer);
      EndIo();
      if (got <= 0) break;
      m_xferClock.Restart();
      net::SleepMilliseconds(1);
      const int sent = WriteData(m_nData, m_buffer, static_cast<int>(got));
      if (Abandoned()) {
        closeData();
        return 0;
      }
      if (sent < got) {
        // A send woken by the stop request fails like any other; the stop is the reason.
        if (m_bStop) {
          SetErrorText(StopText(false));
        } else {
          CaptureSocketError();
        }
        closeData();
        return 0;
      }
      m_nBytesDone += static_cast<uint64_t>(got);
      m_xferClock.Restart();
      if (m_bStop) {
        SetErrorText(StopText(false));
        closeData();
        return 0;
      }
      if (m_bStalled) {
        closeData();
        SetErrorText("FtpXfer Timeout!");
        return 0;
      }
    }
  }
  m_xferClock.Restart();
  EndIo();
  closeData();
  return result;
}

bool CFtpClient::FtpXferParallel(CFileWriter* writer, const std::string& remotePath, FtpHandle* control,
                                 int openType, uint64_t pieceSize, uint64_t pieceOffset, uint64_t slowWindow,
                                 uint64_t slowMinimum, bool checkSpeed) {
  if (writer == nullptr) return false;
  m_plFile = writer;
  m_nPieceSize = pieceSize;
  m_nPieceOffset = pieceOffset;
  PrepareTransfer(remotePath, control, openType, slowWindow, slowMinimum, checkSpeed);
  bool killed = false;
  if (!RunUnderWatchdog(true, &killed)) return false;
  if (killed) {
    // The writer's lock is never held here: the thread is only given up outside its writes.
    RoundBytesDown();
    SetErrorText("FtpXfer Timeout!");
    return false;
  }
  return m_nTransferResult == 1;
}

int CFtpClient::RunFtpXferParallelThread() {
  m_nBytesDone = 0;
  CFileWriter* writer = m_plFile;
  FtpHandle* control = nControl;
  if (writer == nullptr) return 0;
  if (control == nullptr) {
    SetErrorText("Ctrl Zero");
    return 0;
  }
  m_nBytesDone = static_cast<uint64_t>(control->m_nRestartOffset);

  FtpHandle* data = OpenTransferData(control, "RunFtpXferParallelThread():nData is NULL", true);
  if (data == nullptr) return 0;
  if (m_nOpenType == kFtpUpload || m_nOpenType == kFtpUploadResume) {
    CloseData(data);
    return 1;
  }

  CTransferClock speedClock;
  speedClock.Start(1);
  uint64_t received = 0;
  int zeroReads = 0;
  bool secondChance = false;
  bool windowClosed = false;
  int result = 1;
  auto sizeIsZero = [&] {
    SetErrorText("Size is Zero");
    if (m_nSlowBase == 0) m_nSlowBase = received;
  };
  for (;;) {
    const int got = ReadData(data);
    if (Abandoned()) {
      CloseData(data);
      return 0;
    }
    if (m_bStop) {
      SetErrorText(StopText(true));
      CloseData(data);
      return 0;
    }
    m_xferClock.Restart();
    if (got <= 0) {
      int level = m_nPatienceLevel;
      if (level < 0 || level > 10) level = 2;
      ++zeroReads;
      if (zeroReads < level) {
        net::SleepMilliseconds(100);
        continue;
      }
      if (m_nExpectedSize == 0) {
        sizeIsZero();
        break;
      }
      if (m_nBytesDone == m_nExpectedSize) break;
      if (!secondChance) {
        secondChance = true;
        zeroReads = 0;
        net::SleepMilliseconds(100);
        continue;
      }
      sizeIsZero();
      break;
    }
    // Nothing is written at or beyond the piece's end: a server sending more has the wrong file.
    const uint64_t reached = m_nBytesDone + static_cast<uint64_t>(got);
    if (m_nPieceSize != 0 && reached > m_nPieceSize) {
      SetErrorText(Format("Too much data:%" PRIu64 "/%" PRIu64, reached, m_nPieceSize));
      CloseData(data);
      return 0;
    }
    if (!BeginIo()) {
      CloseData(data);
      return 0;
    }
    errno = 0;
    if (!writer->Write(m_buffer, m_nPieceOffset + m_nBytesDone, static_cast<uint32_t>(got))) {
      net::SetLastSocketError(errno != 0 ? errno : EIO);
      SetErrorText("none res:m_plFile Write" + net::SocketErrorText(net::LastSocketError()));
      Diagnostic("m_plFile write", net::LastSocketError());
      EndIo();
      result = 0;
      break;
    }
    m_nBytesDone += static_cast<uint64_t>(got);
    received += static_cast<uint64_t>(got);
    EndIo();
    m_xferClock.Restart();
    if (m_bStalled) {
      RoundBytesDown();
      CloseData(data);
      return 0;
    }
    if (m_bCheckSpeed) {
      int64_t rate = 0;
      if (SlowRule(speedClock, received, &windowClosed, &rate)) {
        const uint64_t done = m_nBytesDone;
        if (done * 2 < m_nPieceSize) {
          CloseData(data);
          RoundBytesDown();
          SetErrorText(Format("none res:Speed is slow(%" PRId64 "/%" PRIu64 "):%" PRIu64 ":%" PRIu64 "/%" PRIu64,
                              rate, received, m_nSlowBase.load(), m_nBytesDone.load(), m_nPieceSize));
          m_nSlowBase = 0;
          return 0;
        }
        m_bSlowArmed = false;
      } else {
        net::SleepMilliseconds(1);
      }
    }
  }
  m_xferClock.Restart();
  CloseData(data);
  return result;
}

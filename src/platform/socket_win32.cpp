// The Winsock calls behind the socket interface (the shared parts are in socket_common.cpp).
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/socket_system.h"
#include "platform/wide_text.h"

// Sockets travel through the shared interface as int: Winsock handles are kernel handles, whose values fit
// in 32 bits, so the round trip SOCKET -> int -> SOCKET keeps them (INVALID_SOCKET becomes -1).
namespace vesk::platform {

namespace {

using system::MakeAddress;

// Sockets shut down by ShutdownBoth until they are closed. A poll does not always see our own shutdown of a
// socket (Wine's never does), so the waits look here as well.
std::mutex g_shutDownLock;
std::set<SOCKET> g_shutDown;

bool IsShutDown(SOCKET socket) {
  std::lock_guard<std::mutex> guard(g_shutDownLock);
  return g_shutDown.count(socket) != 0;
}

void ForgetShutDown(SOCKET socket) {
  std::lock_guard<std::mutex> guard(g_shutDownLock);
  g_shutDown.erase(socket);
}

// Winsock 2.2 for the whole process, started at the first socket call and kept until the process ends.
bool Winsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) SetLastSocketError(ENETDOWN);
  return started;
}

SOCKET AsSocket(int socket) { return static_cast<SOCKET>(static_cast<intptr_t>(socket)); }

// Records the thread's Winsock error as its errno value and gives back the failure value.
template <typename T>
T Failed(T value) {
  SetLastSocketError(ErrnoFromSystemError(static_cast<unsigned long>(WSAGetLastError())));
  return value;
}

}  // namespace

bool ParseIpv4(const std::string& text, Ipv4Address* address) {
  if (address == nullptr || text.empty() || text.find('\0') != std::string::npos) return false;
  // Strict dotted decimal, four parts of at most three digits, each at most 255 (as inet_pton reads it).
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint32_t part = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits == 1 && part == 0) return false;  // no leading zeros
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++digits;
      ++i;
      if (digits > 3 || part > 255) return false;
    }
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

bool system::SocketsReady() { return Winsock(); }

int system::LookUpError(int) { return EHOSTUNREACH; }

bool system::LookUpTcpService(const std::string& name, uint16_t* port) {
  if (!Winsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(nullptr, name.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) freeaddrinfo(found);
    return false;
  }
  *port = ntohs(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_port);
  freeaddrinfo(found);
  return true;
}

int CreateTcpSocket() {
  if (!Winsock()) return -1;
  // Not inherited by child processes (the counterpart of close-on-exec).
  const SOCKET created = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (created == INVALID_SOCKET) return Failed(-1);
  ForgetShutDown(created);
  return static_cast<int>(static_cast<intptr_t>(created));
}

bool SetReuseAddress(int socket) {
  // SO_REUSEADDR on Windows lets another socket take a port in use; exclusive use is the safe counterpart
  // of the POSIX option, and a listener can still bind while old connections linger.
  const BOOL on = TRUE;
  if (setsockopt(AsSocket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return Failed(false);
  return true;
}

bool SetNoLinger(int socket) {
  linger value{};
  value.l_onoff = 0;
  value.l_linger = 0;
  if (setsockopt(AsSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return Failed(false);
  return true;
}

bool ConnectIpv4(int socket, Ipv4Address address, uint16_t port) {
  const sockaddr_in target = MakeAddress(address, port);
  if (::connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return Failed(false);
  return true;
}

bool ListenIpv4(int socket, Ipv4Address address, uint16_t port, int backlog) {
  const sockaddr_in local = MakeAddress(address, port);
  if (::bind(AsSocket(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Failed(false);
  if (::listen(AsSocket(socket), backlog) != 0) return Failed(false);
  return true;
}

int AcceptConnection(int socket) {
  const SOCKET accepted = ::accept(AsSocket(socket), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return Failed(-1);
  ForgetShutDown(accepted);
  SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(static_cast<intptr_t>(accepted));
}

bool system::QueryAddress(int socket, bool peer, sockaddr_in* found) {
  int length = sizeof *found;
  sockaddr* into = reinterpret_cast<sockaddr*>(found);
  const SOCKET handle = AsSocket(socket);
  const int rc = peer ? ::getpeername(handle, into, &length) : ::getsockname(handle, into, &length);
  if (rc != 0) return Failed(false);
  return true;
}

int64_t Send(int socket, const void* data, size_t length) {
  const int block = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  const int sent = ::send(AsSocket(socket), static_cast<const char*>(data), block, 0);
  if (sent == SOCKET_ERROR) return Failed<int64_t>(-1);
  return sent;
}

int64_t Receive(int socket, void* buffer, size_t length) {
  const int block = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  const int got = ::recv(AsSocket(socket), static_cast<char*>(buffer), block, 0);
  if (got == SOCKET_ERROR) {
    // A connection ended by our own shutdown reads as closed, as on POSIX systems.
    const int error = WSAGetLastError();
    if (error == WSAESHUTDOWN || error == WSAECONNABORTED) return 0;
    return Failed<int64_t>(-1);
  }
  return got;
}

namespace {

// Waits in short slices: a pending poll is not always woken by a shutdown from another thread, and each new
// slice sees the shut-down socket at once.
constexpr int kWaitSliceMs = 10;

}  // namespace

// Winsock has no handle a poll could watch beside the socket: the waits look at the waker between slices.
SocketWaker::SocketWaker() = default;
SocketWaker::~SocketWaker() = default;

void SocketWaker::Signal() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_bSignalled = true;
}

void SocketWaker::Clear() {
  std::lock_guard<std::mutex> guard(m_cs);
  m_bSignalled = false;
}

SocketWait system::WaitOpenSocket(int socket, bool forSend, const SocketWaker* waker, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    if (waker != nullptr && waker->IsSignalled()) return SocketWait::kWoken;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (IsShutDown(AsSocket(socket))) return SocketWait::kReady;  // the next call reports the shutdown
    WSAPOLLFD entry{};
    entry.fd = AsSocket(socket);
    entry.events = forSend ? POLLWRNORM : POLLRDNORM;
    const int slice = left <= 0 ? 0 : (left < kWaitSliceMs ? static_cast<int>(left) : kWaitSliceMs);
    const int rc = WSAPoll(&entry, 1, slice);
    if (rc > 0) {
      if ((entry.revents & POLLNVAL) != 0) {
        SetLastSocketError(EBADF);
        return SocketWait::kFailed;
      }
      return SocketWait::kReady;
    }
    if (rc < 0) {
      if (IsShutDown(AsSocket(socket))) return SocketWait::kReady;
      return Failed(SocketWait::kFailed);
    }
    // Some WSAPoll versions never report a failed connect: its error is looked for between slices.
    if (forSend) {
      int error = 0;
      int length = sizeof error;
      if (getsockopt(AsSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
          error != 0)
        return SocketWait::kReady;
    }
    if (left <= 0) {
      SetLastSocketError(ETIMEDOUT);
      return SocketWait::kTimeout;
    }
  }
}

bool SetNonBlocking(int socket) {
  u_long on = 1;
  if (ioctlsocket(AsSocket(socket), FIONBIO, &on) != 0) return Failed(false);
  return true;
}

bool StartConnectIpv4(int socket, Ipv4Address address, uint16_t port, bool* done) {
  const sockaddr_in target = MakeAddress(address, port);
  *done = false;
  if (::connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    *done = true;
    return true;
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return true;
  return Failed(false);
}

bool ConnectResult(int socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(AsSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return Failed(false);
  if (error == 0) return true;
  SetLastSocketError(ErrnoFromSystemError(static_cast<unsigned long>(error)));
  return false;
}

namespace {

// The query of SIO_TCP_INFO and its answer, version 0 (Windows 10 1703 and later). Declared here: the build
// targets older Windows as well, whose headers leave them out; the running system answers or refuses.
constexpr DWORD kSioTcpInfo = IOC_INOUT | IOC_VENDOR | 39;
struct TcpInfoV0 {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

}  // namespace

bool UndeliveredBytes(int socket, int64_t* bytes) {
  // The bytes sent and not yet acknowledged. Bytes still waiting in the system's buffer are not counted;
  // where the query is not there (older Windows, Wine) the delivery is unknown.
  DWORD version = 0;
  TcpInfoV0 info{};
  DWORD length = 0;
  if (WSAIoctl(AsSocket(socket), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &length, nullptr,
               nullptr) != 0 ||
      length < sizeof info)
    return Failed(false);
  *bytes = static_cast<int64_t>(info.BytesInFlight);
  return true;
}

bool ShutdownSend(int socket) {
  if (::shutdown(AsSocket(socket), SD_SEND) != 0) return Failed(false);
  return true;
}

bool ShutdownBoth(int socket) {
  const SOCKET handle = AsSocket(socket);
  const bool ok = ::shutdown(handle, SD_BOTH) == 0;
  if (!ok) {
    Failed(false);
  } else {
    std::lock_guard<std::mutex> guard(g_shutDownLock);
    g_shutDown.insert(handle);
  }
  // A call blocked on the socket in another thread is ended as well: a pending receive does not always
  // return on shutdown alone.
  CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
  return ok;
}

bool CloseSocket(int socket) {
  ForgetShutDown(AsSocket(socket));
  if (::closesocket(AsSocket(socket)) != 0) return Failed(false);
  return true;
}

std::string SocketErrorText(int error) {
  // The system's text of the Winsock or Win32 code behind the errno value; the C library's otherwise.
  const unsigned long system = SystemErrorFromErrno(error);
  if (system != 0) {
    std::string text = SystemErrorText(system);
    if (!text.empty()) return text;
  }
  char text[256] = {0};
  if (strerror_s(text, sizeof text, error) != 0) return std::string();
  return text;
}

}  // namespace vesk::platform

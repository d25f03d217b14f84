// The POSIX system calls behind the socket interface (the shared parts are in socket_common.cpp).
#include "platform/socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/socket_system.h"

namespace vesk::platform {

namespace {

using system::MakeAddress;

// Records errno as the thread's last socket error and gives back the failure value.
template <typename T>
T Failed(T value) {
  // Reads errno at once, so no other call that could change errno may come between the failing
  // call and this one.
  SetLastSocketError(errno);
  return value;
}

}  // namespace

bool ParseIpv4(const std::string& text, Ipv4Address* address) {
  if (address == nullptr || text.empty() || text.find('\0') != std::string::npos) return false;
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

bool system::SocketsReady() { return true; }

// Only EAI_SYSTEM says that errno holds the reason; every other resolver code becomes
// EHOSTUNREACH.
int system::LookUpError(int rc) { return (rc == EAI_SYSTEM && errno != 0) ? errno : EHOSTUNREACH; }

bool system::LookUpTcpService(const std::string& name, uint16_t* port) {
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // An unknown name can return 0 with found left null, so both are checked. The entry's strings
  // live in scratch; a buffer too small for them counts as not found.
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
    return false;
  *port = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

int CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Failed(-1);
  if (fd == 0) {
    // Descriptor 0 stands for "no socket" in the connection records; move the socket elsewhere.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The close below may overwrite errno, so the reason for a failed fcntl is kept and put back
    // before Failed reads it.
    const int saved = errno;
    ::close(fd);
    if (moved < 0) {
      errno = saved;
      return Failed(-1);
    }
    // The duplicate is the lowest free descriptor from 3 up, so it takes none of the standard
    // streams' numbers either.
    fd = moved;
  }
  return fd;
}

// Must come before ListenIpv4, since the option matters at bind: it lets a listener take its port
// again while old connections are still in TIME_WAIT.
bool SetReuseAddress(int socket) {
  const int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Failed(false);
  return true;
}

bool SetNoLinger(int socket) {
  linger value{};
  // With l_onoff at 0 the time is ignored. Set to 1 with a time of 0, close would instead reset
  // the connection and drop unsent data.
  value.l_onoff = 0;
  value.l_linger = 0;
  if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) return Failed(false);
  return true;
}

bool ConnectIpv4(int socket, Ipv4Address address, uint16_t port) {
  const sockaddr_in target = MakeAddress(address, port);
  int rc;
  do {
    rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Failed(false);
  return true;
}

// A failure leaves the socket open; closing it stays with the caller.
bool ListenIpv4(int socket, Ipv4Address address, uint16_t port, int backlog) {
  const sockaddr_in local = MakeAddress(address, port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Failed(false);
  if (::listen(socket, backlog) != 0) return Failed(false);
  return true;
}

int AcceptConnection(int socket) {
  int fd;
  do {
    // Setting close-on-exec within the accept leaves no moment in which a child started by another
    // thread could inherit the socket.
    fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed(-1);
  return fd;
}

bool system::QueryAddress(int socket, bool peer, sockaddr_in* found) {
  socklen_t length = sizeof *found;
  sockaddr* into = reinterpret_cast<sockaddr*>(found);
  const int rc = peer ? ::getpeername(socket, into, &length) : ::getsockname(socket, into, &length);
  if (rc != 0) return Failed(false);
  return true;
}

// May take fewer bytes than length, so the caller must send the rest itself. EINTR is reported
// only when nothing was taken, so the retry sends nothing twice.
int64_t Send(int socket, const void* data, size_t length) {
  ssize_t sent;
  do {
    sent = ::send(socket, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Failed<int64_t>(-1);
  return sent;
}

int64_t Receive(int socket, void* buffer, size_t length) {
  ssize_t got;
  do {
    got = ::recv(socket, buffer, length, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Failed<int64_t>(-1);
  return got;
}

// Non-blocking, so neither Signal nor Clear can hang on the handle while holding m_cs. If eventfd
// fails, the handle is -1 and the waits rely on the flag alone.
SocketWaker::SocketWaker() { m_nHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

SocketWaker::~SocketWaker() {
  if (m_nHandle >= 0) ::close(m_nHandle);
}

// The lock keeps flag and count in step. Without it a Clear could run between the exchange and the
// write, read nothing, and leave the handle readable with the flag off.
void SocketWaker::Signal() {
  std::lock_guard<std::mutex> guard(m_cs);
  // Only the change from off to on writes, so the count is at most 1: two Signals and one Clear
  // make one write and one read. The flag is set even without a handle.
  if (m_bSignalled.exchange(true) || m_nHandle < 0) return;
  const uint64_t one = 1;
  // Readable until Clear reads the count back.
  [[maybe_unused]] const ssize_t written = ::write(m_nHandle, &one, sizeof one);
}

void SocketWaker::Clear() {
  std::lock_guard<std::mutex> guard(m_cs);
  if (!m_bSignalled.exchange(false) || m_nHandle < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(m_nHandle, &count, sizeof count);
}

namespace {

// A waker without a handle is looked at in slices of this length.
constexpr int kWakerSliceMs = 10;

}  // namespace

SocketWait system::WaitOpenSocket(int socket, bool forSend, const SocketWaker* waker, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // A negative timeout counts as 0, which still polls once.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  const bool wakerPolled = waker != nullptr && waker->Handle() >= 0;
  for (;;) {
    // Looked at before the socket, so a signalled waker wins even when the socket is ready.
    if (waker != nullptr && waker->IsSignalled()) return SocketWait::kWoken;
    // Worked out anew each round, so interrupted polls and short slices do not lengthen the whole
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int wait = left > 0 ? static_cast<int>(left) : 0;
    if (waker != nullptr && !wakerPolled && wait > kWakerSliceMs) wait = kWakerSliceMs;
    pollfd entries[2] = {{socket, static_cast<short>(forSend ? POLLOUT : POLLIN), 0},
                         {wakerPolled ? waker->Handle() : -1, POLLIN, 0}};
    const int rc = ::poll(entries, wakerPolled ? 2 : 1, wait);
    if (rc > 0) {
      if (wakerPolled && entries[1].revents != 0) return SocketWait::kWoken;
      if ((entries[0].revents & POLLNVAL) != 0) {
        SetLastSocketError(EBADF);
        return SocketWait::kFailed;
      }
      return SocketWait::kReady;  // ready, or failed / hung up: the next call reports which
    }
    if (rc < 0 && errno != EINTR) return Failed(SocketWait::kFailed);
    // A slice that ran out is not yet the end. Without a waker handle, 25 ms goes as 10, 10 and
    // about 5: only in the last is left no greater than wait.
    if (rc == 0 && left <= wait) {
      // A waker without a handle may have been signalled during the last poll, so it gets one more
      // look before the timeout is reported.
      if (waker != nullptr && waker->IsSignalled()) return SocketWait::kWoken;
      SetLastSocketError(ETIMEDOUT);
      return SocketWait::kTimeout;
    }
  }
}

bool SetNonBlocking(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  // The flags read first are kept; setting O_NONBLOCK alone would clear the others.
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return Failed(false);
  return true;
}

// Returns without waiting only if SetNonBlocking came first. When *done stays false, wait for the
// socket to be ready for sending, then ask ConnectResult.
bool StartConnectIpv4(int socket, Ipv4Address address, uint16_t port, bool* done) {
  const sockaddr_in target = MakeAddress(address, port);
  *done = false;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    *done = true;
    return true;
  }
  // Interrupted, the connect goes on in the background like one under way.
  if (errno == EINPROGRESS || errno == EINTR) return true;
  return Failed(false);
}

// Reading SO_ERROR also clears it, so ask once per connect. It is 0 as well while the connect is
// still under way, hence the wait beforehand.
bool ConnectResult(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Failed(false);
  if (error == 0) return true;
  SetLastSocketError(error);
  return false;
}

bool UndeliveredBytes(int socket, int64_t* bytes) {
  // SIOCOUTQ: bytes queued for sending that the peer has not acknowledged yet (sent or not).
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return Failed(false);
  *bytes = queued;
  return true;
}

bool ShutdownSend(int socket) {
  if (::shutdown(socket, SHUT_WR) != 0) return Failed(false);
  return true;
}

bool ShutdownBoth(int socket) {
  if (::shutdown(socket, SHUT_RDWR) != 0) return Failed(false);
  return true;
}

// Not repeated on EINTR: Linux has freed the descriptor by then, and a second close could hit one
// that another thread has just opened.
bool CloseSocket(int socket) {
  if (::close(socket) != 0) return Failed(false);
  return true;
}

std::string SocketErrorText(int error) {
  char text[512] = {0};
  // The GNU strerror_r returns the text (which may or may not be in the buffer).
  const char* message = strerror_r(error, text, sizeof text);
  // Copied into a string because message may point into the local buffer.
  return message != nullptr ? std::string(message) : std::string();
}

}  // namespace vesk::platform

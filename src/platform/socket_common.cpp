// The parts of the socket interface that do not depend on the system: the thread's last socket error,
// argument checks, address texts and the plain waits; each system's calls are in socket.cpp or
// socket_win32.cpp.
#include <cerrno>

#include "platform/socket.h"
#include "platform/socket_system.h"

namespace vesk::platform {

namespace {

// One per thread, so a failure elsewhere cannot replace the error a caller is about to read.
// Successful calls do not reset it, so it means something only after a failure.
thread_local int t_nLastSocketError = 0;

}  // namespace

int LastSocketError() { return t_nLastSocketError; }

void SetLastSocketError(int error) { t_nLastSocketError = error; }

bool WouldBlock() { return t_nLastSocketError == EAGAIN || t_nLastSocketError == EWOULDBLOCK; }

// Dotted text is tried first and needs no resolver. *address is written only on success.
bool ResolveIpv4(const std::string& host, Ipv4Address* address) {
  if (address == nullptr || host.empty() || host.find('\0') != std::string::npos) {
    t_nLastSocketError = EINVAL;
    return false;
  }
  if (ParseIpv4(host, address)) return true;
  if (!system::SocketsReady()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // Taken before freeaddrinfo, because LookUpError may read errno.
    t_nLastSocketError = system::LookUpError(rc);
    if (found != nullptr) freeaddrinfo(found);
    return false;
  }
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

// Refused arguments give false without setting the last socket error, unlike in ResolveIpv4.
bool ResolveTcpService(const std::string& name, uint16_t* port) {
  if (port == nullptr || name.empty() || name.find('\0') != std::string::npos) return false;
  return system::LookUpTcpService(name, port);
}

std::string Ipv4Text(Ipv4Address address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

namespace {

// Either output may be null when the caller does not want it; on failure both are left as they
// were.
bool SocketAddress(int socket, bool peer, Ipv4Address* address, uint16_t* port) {
  sockaddr_in found{};
  if (!system::QueryAddress(socket, peer, &found)) return false;
  if (found.sin_family != AF_INET) {
    t_nLastSocketError = EAFNOSUPPORT;
    return false;
  }
  if (address != nullptr) *address = ntohl(found.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(found.sin_port);
  return true;
}

}  // namespace

bool LocalAddress(int socket, Ipv4Address* address, uint16_t* port) {
  return SocketAddress(socket, false, address, port);
}

bool PeerAddress(int socket, Ipv4Address* address, uint16_t* port) {
  return SocketAddress(socket, true, address, port);
}

SocketWait WaitSocket(int socket, bool forSend, const SocketWaker* waker, int timeoutMs) {
  // poll skips negative descriptors, so without this check a bad socket would look like a timeout
  // instead of a failure.
  if (socket < 0) {
    t_nLastSocketError = EBADF;
    return SocketWait::kFailed;
  }
  return system::WaitOpenSocket(socket, forSend, waker, timeoutMs);
}

// Timeout and failure both give false; LastSocketError is ETIMEDOUT for the first. With no waker,
// kWoken cannot occur.
bool WaitReadable(int socket, int timeoutMs) {
  return WaitSocket(socket, false, nullptr, timeoutMs) == SocketWait::kReady;
}

bool WaitWritable(int socket, int timeoutMs) {
  return WaitSocket(socket, true, nullptr, timeoutMs) == SocketWait::kReady;
}

namespace system {

// Both values go in as network byte order: port 21 is stored as the bytes 0x00 0x15.
sockaddr_in MakeAddress(Ipv4Address address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address);
  result.sin_port = htons(port);
  return result;
}

}  // namespace system

}  // namespace vesk::platform

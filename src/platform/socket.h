// IPv4 TCP stream sockets: name lookup, connect (blocking, or started and then waited for), send and
// receive, waits for readiness that another thread can end (SocketWaker), peer address, shutdown and close,
// and the calling thread's last socket error with its text. Sends never raise SIGPIPE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk::platform {

// An IPv4 address in host byte order.
using Ipv4Address = uint32_t;

// Parses a dotted IPv4 address ("127.0.0.1"); false for any other text.
bool ParseIpv4(const std::string& text, Ipv4Address* address);
// Looks a host name up and gives its first IPv4 address.
bool ResolveIpv4(const std::string& host, Ipv4Address* address);
// Port of a TCP service name ("ftp" -> 21).
bool ResolveTcpService(const std::string& name, uint16_t* port);
// Dotted text of an address.
std::string Ipv4Text(Ipv4Address address);

// A new IPv4 TCP stream socket (close-on-exec, never descriptor 0); -1 on failure.
int CreateTcpSocket();
bool SetReuseAddress(int socket);
// Switches lingering off: close returns at once and the system sends what is left in the background.
bool SetNoLinger(int socket);
bool ConnectIpv4(int socket, Ipv4Address address, uint16_t port);
// Binds to the address and a port (0: any free one) and listens.
bool ListenIpv4(int socket, Ipv4Address address, uint16_t port, int backlog);
// Accepts one connection; -1 on failure.
int AcceptConnection(int socket);
// Local or peer address and port of a socket.
bool LocalAddress(int socket, Ipv4Address* address, uint16_t* port);
bool PeerAddress(int socket, Ipv4Address* address, uint16_t* port);

// One send (without SIGPIPE) or one receive; -1 on error, else the byte count (0 from Receive: peer closed).
int64_t Send(int socket, const void* data, size_t length);
int64_t Receive(int socket, void* buffer, size_t length);
// Waits at most timeoutMs (0: just looks) until a receive would not block: bytes arrived, the peer closed,
// the socket failed or was shut down (so a shutdown from another thread ends the wait at once). False when
// the time ran out, or for a socket that cannot be waited on (the last socket error says which).
bool WaitReadable(int socket, int timeoutMs);
// The same for a send: room in the send buffer, or a failed or shut-down socket.
bool WaitWritable(int socket, int timeoutMs);
// Lets one thread end another's socket waits: once signalled, every WaitSocket given this waker returns
// kWoken at once, until Clear. A waker the system could not give a handle still works, looked at every
// 10 ms by the waits.
class SocketWaker {
 public:
  SocketWaker();
  ~SocketWaker();
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;

  void Signal();
  void Clear();
  bool IsSignalled() const { return m_bSignalled.load(); }
  // What the waits poll beside the socket; -1 when there is none.
  int Handle() const { return m_nHandle; }

 private:
  std::mutex m_cs;
  std::atomic<bool> m_bSignalled{false};
  int m_nHandle = -1;
};

// How a socket wait ended.
enum class SocketWait { kReady, kWoken, kTimeout, kFailed };
// Waits at most timeoutMs (0: just looks) until a receive (or a send, forSend) would not block: bytes or
// room, the peer closed, the socket failed or was shut down; or until waker (if any) is signalled. kFailed
// for a socket that cannot be waited on (the last socket error says why); kTimeout sets it to ETIMEDOUT.
SocketWait WaitSocket(int socket, bool forSend, const SocketWaker* waker, int timeoutMs);

// Switches the socket to non-blocking calls: a receive or send that would wait fails with WouldBlock().
bool SetNonBlocking(int socket);
// The last socket error says only that the call would have had to wait.
bool WouldBlock();
// Begins a connect without waiting for it: true when it is under way, or done at once (*done).
bool StartConnectIpv4(int socket, Ipv4Address address, uint16_t port, bool* done);
// The outcome of a started connect once its socket is ready for sending: true when connected, else false
// with the reason as the last socket error.
bool ConnectResult(int socket);

// Bytes handed to the system for sending on a TCP socket that the peer has not yet taken (acknowledged):
// the socket's unsent queue. False when the system cannot tell (the caller then knows nothing of the
// delivery). On Windows only the bytes already sent and not yet acknowledged are counted.
bool UndeliveredBytes(int socket, int64_t* bytes);

// Ends the sending direction once everything queued has been sent (the peer reads the end of the data);
// the socket still receives and its unsent queue can still be read.
bool ShutdownSend(int socket);
// Ends both directions; a call blocked on the socket in another thread returns.
bool ShutdownBoth(int socket);
bool CloseSocket(int socket);

// The calling thread's last socket error (an errno value), kept until the next failing socket call.
int LastSocketError();
void SetLastSocketError(int error);
// The system's message text for an error code.
std::string SocketErrorText(int error);

}  // namespace vesk::platform

// Blocking IPv4 TCP stream sockets: name lookup, connect, send and receive, peer address, shutdown and
// close, and the calling thread's last socket error with its text. Sends never raise SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Ends both directions; a call blocked on the socket in another thread returns.
bool ShutdownBoth(int socket);
bool CloseSocket(int socket);

// The calling thread's last socket error (an errno value), kept until the next failing socket call.
int LastSocketError();
void SetLastSocketError(int error);
// The system's message text for an error code.
std::string SocketErrorText(int error);

}  // namespace vesk::platform

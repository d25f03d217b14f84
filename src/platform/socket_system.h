// What the shared socket code (socket_common.cpp) asks of each system's socket calls (socket.cpp on POSIX
// systems, socket_win32.cpp on Windows), and the address helpers both sides use.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace vesk::platform::system {

// The system's IPv4 socket address of an address and port given in host byte order.
sockaddr_in MakeAddress(Ipv4Address address, uint16_t port);

// Makes the system's socket calls usable (Winsock starts once per process); false with the last socket
// error set when they cannot be.
bool SocketsReady();
// The last socket error of a name lookup that failed with the resolver's code rc.
int LookUpError(int rc);
// The port of a TCP service name that is not empty and holds no NUL.
bool LookUpTcpService(const std::string& name, uint16_t* port);
// The address the socket is bound to (peer false) or connected to (peer true); false with the last socket
// error set.
bool QueryAddress(int socket, bool peer, sockaddr_in* found);
// WaitSocket for a socket that is not negative.
SocketWait WaitOpenSocket(int socket, bool forSend, const SocketWaker* waker, int timeoutMs);

}  // namespace vesk::platform::system

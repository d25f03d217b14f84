/*
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as Port() is non-zero. The thread then serves one client after another until the destructor sets
 * m_stop, wakes it and joins it.
 */
#include "support/trickle_server.h"

#include <chrono>

#include "platform/socket.h"

namespace vesk::test {

namespace net = vesk::platform;

TrickleServer::TrickleServer(Part part) : m_part(part) {
  m_listen = net::CreateTcpSocket();
  net::Ipv4Address loopback = 0;
  uint16_t port = 0;
  if (m_listen < 0 || !net::ParseIpv4("127.0.0.1", &loopback) || !net::ListenIpv4(m_listen, loopback, 0, 8) ||
      !net::LocalAddress(m_listen, nullptr, &port)) {
    return;
  }
  m_port = port;
  m_thread = std::thread([this] { Serve(); });
}

TrickleServer::~TrickleServer() {
  m_stop = true;
  // The flag alone cannot end a thread blocked in the accept, so the socket is shut down first; it
  // is closed only after the join, while no thread uses it.
  if (m_listen >= 0) net::ShutdownBoth(m_listen);
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) net::CloseSocket(m_listen);
}

void TrickleServer::Serve() {
  static const char kBodyHead[] = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n<";
  // No line end follows, so each later byte extends this value and the header never completes.
  static const char kSlowHead[] = "HTTP/1.1 200 OK\r\nX-Slow: ";
  while (!m_stop) {
    const int client = net::AcceptConnection(m_listen);
    if (client < 0) return;
    ++m_connections;
    char request[4096];
    (void)net::Receive(client, request, sizeof request);
    const bool body = m_part == Part::kBody;
    bool open = net::Send(client, body ? kBodyHead : kSlowHead, body ? sizeof kBodyHead - 1 : sizeof kSlowHead - 1) > 0;
    for (int i = 0; open && i < 200 && !m_stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = net::Send(client, "a", 1) > 0;
    }
    net::ShutdownBoth(client);
    net::CloseSocket(client);
  }
}

}  // namespace vesk::test

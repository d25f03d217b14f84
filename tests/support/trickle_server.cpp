#include "support/trickle_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vesk::test {

TrickleServer::TrickleServer(Part part) : m_part(part) {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listen, 8) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

TrickleServer::~TrickleServer() {
  m_stop = true;
  if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) close(m_listen);
}

void TrickleServer::Serve() {
  while (!m_stop) {
    const int client = accept(m_listen, nullptr, nullptr);
    if (client < 0) return;
    ++m_connections;
    char request[4096];
    (void)recv(client, request, sizeof request, 0);
    bool open = true;
    if (m_part == Part::kBody) {
      static const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n<";
      open = send(client, kHead, sizeof kHead - 1, MSG_NOSIGNAL) > 0;
    } else {
      static const char kHead[] = "HTTP/1.1 200 OK\r\nX-Slow: ";
      open = send(client, kHead, sizeof kHead - 1, MSG_NOSIGNAL) > 0;
    }
    for (int i = 0; open && i < 200 && !m_stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = send(client, "a", 1, MSG_NOSIGNAL) > 0;
    }
    close(client);
  }
}

}  // namespace vesk::test

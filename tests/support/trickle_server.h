// A loopback HTTP server that never lets a receive time-out pass: it answers each connection, one at a time,
// with a reply that arrives one byte every 100 ms (for at most 20 s), either the body after a whole header or
// the header itself.
#pragma once

#include <atomic>
#include <thread>

namespace vesk::test {

class TrickleServer {
 public:
  enum class Part { kBody, kHeader };

  explicit TrickleServer(Part part = Part::kBody);
  ~TrickleServer();
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  // The port on 127.0.0.1; 0 when the server could not start.
  int Port() const { return m_port; }
  // Connections accepted so far.
  int Connections() const { return m_connections; }

 private:
  void Serve();

  Part m_part;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

}  // namespace vesk::test

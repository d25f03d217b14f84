// Logged-in storage connections of a job that are between pieces. A worker that has finished its piece
// parks its FTP client here, still logged in; the next worker whose piece is on the same server (same
// address, port and user) takes it, goes back to the login folder and skips the connect and the login.
// A pool may bound the parked connections per server (the upload keeps one per server). The download keeps
// parked and running connections together within its running limit: a worker that opens a fresh connection
// closes the oldest parked one as soon as the server has accepted it, before logging in (a server that
// refuses it takes no parked connection away).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "transfer/ftp_client.h"

// The server a parked connection is logged in to.
struct ConnectionKey {
  std::string address;
  int64_t port = 0;
  std::string user;
  bool operator==(const ConnectionKey&) const = default;
};

class CConnectionPool {
 public:
  CConnectionPool() = default;
  // A pool that keeps at most perServer parked connections for each server: parking one more closes the one
  // parked longest for that server.
  explicit CConnectionPool(size_t perServer) : m_nPerServer(perServer) {}
  // Closes every parked connection.
  ~CConnectionPool();
  CConnectionPool(const CConnectionPool&) = delete;
  CConnectionPool& operator=(const CConnectionPool&) = delete;

  // A parked client logged in to this server (the most recently parked one), or null.
  std::unique_ptr<CFtpClient> Take(const ConnectionKey& server);
  // Keeps a client that is logged in to this server and idle between commands (within the pool's bound per
  // server).
  void Park(const ConnectionKey& server, std::unique_ptr<CFtpClient> client);
  // True when a connection logged in to this server is parked.
  bool Holds(const ConnectionKey& server) const;
  // Closes the connection parked longest (a fresh one is about to be opened); false when none is parked.
  bool CloseOldest();
  // Closes every parked connection (the job pauses or ends).
  void Clear();
  size_t Parked() const;

  // Takes a client from its piece's folder back to the login folder (pieces lie one folder deep); false
  // when the connection no longer answers, which the caller then closes.
  static bool BackToLoginFolder(CFtpClient& client);

 private:
  struct Entry {
    ConnectionKey key;
    std::unique_ptr<CFtpClient> client;
  };

  size_t m_nPerServer = SIZE_MAX;
  mutable std::mutex m_mutex;
  std::deque<Entry> m_parked;  // oldest first
};

// Logged-in storage connections of an upload job that are between pieces. A worker that has stored its
// piece parks its FTP client here, still logged in; the next worker whose piece goes to the same server
// (same address, port and user) takes it and skips the connect and the login. Parked connections and the
// running workers' connections together never exceed the job's running limit: a worker that opens a fresh
// connection first closes the oldest parked one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "control/server_info.h"
#include "transfer/ftp_client.h"

class CConnectionPool {
 public:
  CConnectionPool() = default;
  // Closes every parked connection.
  ~CConnectionPool();
  CConnectionPool(const CConnectionPool&) = delete;
  CConnectionPool& operator=(const CConnectionPool&) = delete;

  // A parked client logged in to this server (the most recently parked one), or null.
  std::unique_ptr<CFtpClient> Take(const ServerInfo& server);
  // Keeps a client that is logged in to this server and idle between commands.
  void Park(const ServerInfo& server, std::unique_ptr<CFtpClient> client);
  // Closes the connection parked longest (a fresh one is about to be opened); false when none is parked.
  bool CloseOldest();
  // Closes every parked connection (the job pauses or ends).
  void Clear();
  size_t Parked() const;

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<CFtpClient> client;
  };
  static std::string Key(const ServerInfo& server);

  mutable std::mutex m_mutex;
  std::deque<Entry> m_parked;  // oldest first
};

// A tiny scripted FTP server on a loopback port, run on a thread of the test: enough of FTP for one client
// (greeting, USER/PASS, TYPE, CWD, SIZE, REST, PASV, RETR, STOR, RNFR/RNTO, DELE, QUIT), with replies that a
// test can replace and faults on the data connection. Every command line received is kept. Files stored
// by STOR are kept by name: SIZE, RNFR and DELE of such a name see that file (SIZE of other names gives the
// size of options.file); RETR sends the file last stored, or options.file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

struct FakeFtpOptions {
  std::string greeting = "220 fake server ready\r\n";  // sent as is; empty: no greeting at all
  std::string greetingTail;      // sent 200 ms after the greeting
  // Replaces the answer to a command word ("USER", "TYPE", ...) with raw text; empty text: no answer.
  std::map<std::string, std::string> replies;
  int replyLineGapMs = 0;        // such a reply goes out line by line, this many milliseconds apart
  std::string file;              // what RETR sends (from the REST offset on)
  int64_t sizeReply = -1;        // size given by SIZE; -1: the size of file
  std::string pasvAddress;       // address part of the 227 reply ("10,0,0,5"); empty: 127,0,0,1
  uint16_t pasvPort = 0;         // port the 227 reply names instead of the server's own (0: its own)
  // Milliseconds the server waits before it answers a command word (RETR: before its 150 reply).
  std::map<std::string, int> delays;
  int64_t stallAfter = -1;       // RETR stops sending at this file offset and keeps the connection open
  int64_t closeAfter = -1;       // RETR closes the data connection at this file offset
  int64_t rate = 0;              // RETR sends at most this many bytes per second (0: no limit)
  bool storNeverRead = false;    // STOR accepts the data connection and never reads from it
  // STOR reads at most this many bytes per second (0: no limit), through a small receive buffer, so that
  // the client's bytes wait in its own send queue.
  int64_t storRate = 0;
  std::string storFinalReply = "226 transfer complete\r\n";  // sent once a STOR's data connection ended
  int storFinalDelayMs = 0;      // the wait between the end of a STOR's data connection and its final reply
};

class FakeFtpServer {
 public:
  explicit FakeFtpServer(FakeFtpOptions options);
  ~FakeFtpServer();
  FakeFtpServer(const FakeFtpServer&) = delete;
  FakeFtpServer& operator=(const FakeFtpServer&) = delete;

  uint16_t Port() const { return m_port; }
  std::vector<std::string> Commands() const;
  // Commands whose first word is verb.
  int Count(const std::string& verb) const;
  // Bytes stored by the last STOR (written at the REST offset), whatever its name.
  std::string Stored() const;
  // The files stored by name (after renames and deletions).
  std::map<std::string, std::string> Files() const;
  // Sessions whose control connection the client closed.
  int ClosedSessions() const { return m_closedSessions; }
  // Waits (at most 2 seconds) until count sessions have ended: everything their clients sent has been read.
  bool WaitClosedSessions(int count) const;
  void Stop();

 private:
  void Run();
  void Session(int control);
  bool ReadLine(int fd, std::string* line);
  void SendText(int fd, const std::string& text);
  int AcceptData();
  std::string Reply(const std::string& verb, const std::string& fallback) const;
  // Waits the delay the options give the command word, if any.
  void Delay(const std::string& verb) const;
  // Waits milliseconds, or until the test ends.
  void Pause(int milliseconds) const;
  // Sends a replaced reply, line by line with the options' gap.
  void SendReply(int fd, const std::string& text);
  void Hold(int control);
  // Until the client closes the data connection (unread bytes or not), sends on the control connection or
  // the test ends.
  void HoldUnread(int control, int data);

  FakeFtpOptions m_options;
  int m_listen = -1;
  int m_passive = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_closedSessions{0};
  mutable std::mutex m_lock;
  std::vector<std::string> m_commands;
  std::string m_stored;
  std::map<std::string, std::string> m_files;
  std::string m_renameFrom;
  std::string m_pending;
  int64_t m_rest = 0;
  std::thread m_thread;
};

// A loopback server that accepts one connection, greets it and never reads from it (with a small receive
// buffer, so the client's sends soon block); it closes the connection after holdMs or when destroyed.
class DeafServer {
 public:
  explicit DeafServer(int holdMs);
  ~DeafServer();
  uint16_t Port() const { return m_port; }

 private:
  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A loopback listener whose backlog is full and never accepted: a connect to it blocks.
class BlockedListener {
 public:
  BlockedListener();
  ~BlockedListener();
  uint16_t Port() const { return m_port; }

 private:
  int m_listen = -1;
  std::vector<int> m_fillers;
  uint16_t m_port = 0;
};

}  // namespace vesk::test

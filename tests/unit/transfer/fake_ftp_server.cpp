/*
 * Plays an FTP server on the loopback interface whose options script its replies, delays, transfer
 * rates, stalls and early closes. One background thread serves one control connection at a time
 * and moves the data itself, so a second client waits until the first session ends. Bytes from the
 * control connection collect in m_pending, from which ReadLine cuts commands; the hold functions
 * add to it too, so a command sent during a stall is not lost. m_lock guards what tests read
 * meanwhile, and m_stop ends the polling loops. Two smaller servers stop reading or leave connects
 * unanswered.
 */
#include "fake_ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vesk::test {

namespace {

// Binds to port 0, so the system picks a free port, which getsockname then reads back. On failure
// it returns -1 and leaves *port untouched.
int ListenLoopback(int backlog, uint16_t* port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set on the listener, so that accepted connections start with it (and a small window).
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// True also when the peer has closed or the socket has failed; the recv or accept that follows
// reports which. False means a time-out or a failed poll.
bool WaitReadable(int fd, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, milliseconds) > 0;
}

}  // namespace

// The socket already listens before the thread starts, so a client may connect as soon as the
// constructor returns. If listening failed, no thread is started.
FakeFtpServer::FakeFtpServer(FakeFtpOptions options) : m_options(std::move(options)) {
  m_listen = ListenLoopback(8, &m_port);
  if (m_listen >= 0) m_thread = std::thread([this] { Run(); });
}

FakeFtpServer::~FakeFtpServer() { Stop(); }

// The thread must be joined before the sockets are closed, because it still polls them until it
// sees m_stop. A second call does nothing more, so the destructor may follow an explicit Stop.
void FakeFtpServer::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) close(m_listen);
  m_listen = -1;
  if (m_passive >= 0) close(m_passive);
  m_passive = -1;
}

std::vector<std::string> FakeFtpServer::Commands() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_commands;
}

// Compares the whole word before the first blank; a command without an argument is compared as a
// whole line.
int FakeFtpServer::Count(const std::string& verb) const {
  int count = 0;
  for (const std::string& command : Commands())
    if (command.substr(0, command.find(' ')) == verb) ++count;
  return count;
}

// Looks up to 200 times, 10 ms apart, so it gives up after about 2 s.
bool FakeFtpServer::WaitClosedSessions(int count) const {
  for (int i = 0; i < 200 && m_closedSessions < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m_closedSessions >= count;
}

std::string FakeFtpServer::Stored() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stored;
}

std::map<std::string, std::string> FakeFtpServer::Files() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_files;
}

void FakeFtpServer::Run() {
  while (!m_stop) {
    // The short time-out lets the loop notice m_stop even when nobody connects.
    if (!WaitReadable(m_listen, 20)) continue;
    const int control = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) continue;
    Session(control);
    close(control);
  }
}

void FakeFtpServer::Hold(int control) {
  // Until the test ends or the client sends something on (or closes) the control connection.
  while (!m_stop && m_pending.empty()) {
    if (!WaitReadable(control, 10)) continue;
    char buffer[4096];
    const ssize_t got = recv(control, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    m_pending.append(buffer, static_cast<size_t>(got));
  }
}

// Watches the data connection only for its end, not for bytes: unread data would otherwise wake
// every poll. Leaving it unread is what fills the buffers and blocks the sender.
void FakeFtpServer::HoldUnread(int control, int data) {
  while (!m_stop && m_pending.empty()) {
    pollfd entries[2] = {{control, POLLIN, 0}, {data, POLLRDHUP, 0}};
    if (poll(entries, 2, 10) <= 0) continue;
    if ((entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    if ((entries[0].revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t got = recv(control, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      m_pending.append(buffer, static_cast<size_t>(got));
    }
  }
}

// Looks in the buffer before receiving, so two commands that arrive together come out one per
// call. False means that the server stops or the client is gone; an unfinished line is then not
// returned.
bool FakeFtpServer::ReadLine(int fd, std::string* line) {
  for (;;) {
    const size_t end = m_pending.find("\r\n");
    if (end != std::string::npos) {
      *line = m_pending.substr(0, end);
      m_pending.erase(0, end + 2);
      return true;
    }
    if (m_stop) return false;
    if (!WaitReadable(fd, 20)) continue;
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    m_pending.append(buffer, static_cast<size_t>(got));
  }
}

void FakeFtpServer::SendText(int fd, const std::string& text) {
  // Without MSG_NOSIGNAL, sending to a client that has closed would raise SIGPIPE and end the test
  // program.
  if (!text.empty()) send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void FakeFtpServer::Delay(const std::string& verb) const {
  const auto found = m_options.delays.find(verb);
  if (found != m_options.delays.end()) Pause(found->second);
}

// Sleeps in slices of 5 ms, so a long scripted delay does not hold up Stop.
void FakeFtpServer::Pause(int milliseconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!m_stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// With a gap set, a reply goes out line by line: "230-a\r\n230 b\r\n" becomes two sends with one
// pause between them and none before the first.
void FakeFtpServer::SendReply(int fd, const std::string& text) {
  if (m_options.replyLineGapMs <= 0) return SendText(fd, text);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (start != 0) Pause(m_options.replyLineGapMs);
    SendText(fd, text.substr(start, next - start));
    start = next;
  }
}

std::string FakeFtpServer::Reply(const std::string& verb, const std::string& fallback) const {
  const auto found = m_options.replies.find(verb);
  return found != m_options.replies.end() ? found->second : fallback;
}

// Waits at most 250 times 20 ms, about 5 s, for the client to connect. The passive listener is
// closed either way, so each transfer needs its own PASV.
int FakeFtpServer::AcceptData() {
  if (m_passive < 0) return -1;
  int data = -1;
  for (int i = 0; i < 250 && !m_stop && data < 0; ++i)
    if (WaitReadable(m_passive, 20)) data = accept4(m_passive, nullptr, nullptr, SOCK_CLOEXEC);
  close(m_passive);
  m_passive = -1;
  return data;
}

// Input buffer and restart offset begin afresh for each client, while the stored files and the
// command record carry over to the next session.
void FakeFtpServer::Session(int control) {
  m_pending.clear();
  m_rest = 0;
  SendText(control, m_options.greeting);
  if (!m_options.greetingTail.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SendText(control, m_options.greetingTail);
  }
  std::string line;
  while (ReadLine(control, &line)) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_commands.push_back(line);
    }
    const std::string verb = line.substr(0, line.find(' '));
    const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    Delay(verb);
    // A scripted reply replaces the built-in handling of its verb. For RETR and STOR it replaces
    // only the opening reply, and the transfer still runs.
    if (m_options.replies.count(verb) != 0 && verb != "RETR" && verb != "STOR") {
      SendReply(control, m_options.replies.at(verb));
      // A scripted reply that accepts the restart must still set the offset, or the next transfer
      // would begin at 0.
      if (verb == "REST" && m_options.replies.at(verb).rfind("350", 0) == 0) m_rest = std::stoll(argument);
      if (verb == "QUIT") break;
      continue;
    }
    if (verb == "USER") {
      SendText(control, "331 password please\r\n");
    } else if (verb == "PASS") {
      SendText(control, "230 logged in\r\n");
    } else if (verb == "TYPE") {
      SendText(control, "200 type set\r\n");
    } else if (verb == "CWD") {
      SendText(control, "250 directory changed\r\n");
    } else if (verb == "SIZE") {
      // A fixed size from the options comes first, then the stored file of that name, then the
      // default file.
      int64_t size = m_options.sizeReply >= 0 ? m_options.sizeReply : static_cast<int64_t>(m_options.file.size());
      {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_files.find(argument);
        if (found != m_files.end() && m_options.sizeReply < 0) size = static_cast<int64_t>(found->second.size());
      }
      SendText(control, "213 " + std::to_string(size) + "\r\n");
    } else if (verb == "RNFR" || verb == "DELE") {
      bool known = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        known = m_files.count(argument) != 0;
        if (known && verb == "DELE") m_files.erase(argument);
        // Remembered for the RNTO that follows; an unknown name or a DELE clears it, so a later
        // RNTO is refused.
        m_renameFrom = known && verb == "RNFR" ? argument : "";
      }
      SendText(control, !known ? "550 no such file\r\n" : verb == "DELE" ? "250 deleted\r\n" : "350 name the target\r\n");
    } else if (verb == "RNTO") {
      bool renamed = false;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_files.find(m_renameFrom);
        if (!m_renameFrom.empty() && found != m_files.end()) {
          // The content is moved out before the erase, which would destroy it. Erasing before the
          // insert also keeps the content when both names are the same.
          std::string content = std::move(found->second);
          m_files.erase(found);
          m_files[argument] = std::move(content);
          renamed = true;
        }
        m_renameFrom.clear();
      }
      SendText(control, renamed ? "250 renamed\r\n" : "503 RNFR first\r\n");
    } else if (verb == "REST") {
      // Kept for the next transfer, which sets it back to 0 once it has run.
      m_rest = std::stoll(argument);
      SendText(control, "350 restarting\r\n");
    } else if (verb == "PASV") {
      if (m_passive >= 0) close(m_passive);
      uint16_t port = 0;
      // With a store rate set, the small receive buffer lets the sender feel the slow reading soon
      // instead of handing most of the data to the system.
      m_passive = ListenLoopback(1, &port, m_options.storRate > 0 ? 16384 : 0);
      const std::string address = m_options.pasvAddress.empty() ? "127,0,0,1" : m_options.pasvAddress;
      if (m_options.pasvPort != 0) port = m_options.pasvPort;
      // The port goes out as two bytes: 50000 becomes 195,80, since 195 * 256 + 80 = 50000. The
      // options can announce an address or port other than the one listened on.
      SendText(control, "227 Entering Passive Mode (" + address + "," + std::to_string(port / 256) + "," +
                            std::to_string(port % 256) + ").\r\n");
    } else if (verb == "RETR") {
      SendText(control, Reply("RETR", "150 opening data connection\r\n"));
      const int data = AcceptData();
      if (data < 0) continue;
      const auto started = std::chrono::steady_clock::now();
      int64_t position = m_rest;
      // Bytes sent on this connection only. The pacing counts these, whereas the stall and close
      // limits count positions in the file, including the restart offset.
      int64_t sent = 0;
      const int64_t size = static_cast<int64_t>(m_options.file.size());
      bool closedEarly = false;
      while (position < size && !m_stop) {
        if (m_options.stallAfter >= 0 && position >= m_options.stallAfter) {
          Hold(control);
          break;
        }
        if (m_options.closeAfter >= 0 && position >= m_options.closeAfter) {
          closedEarly = true;
          break;
        }
        int64_t block = std::min<int64_t>(16384, size - position);
        // Cuts the block so that it ends exactly at the limit: for a stall at 20000 the blocks
        // from 0 are 16384 and 3616 bytes, if send takes them whole.
        if (m_options.stallAfter >= 0) block = std::min(block, m_options.stallAfter - position);
        if (m_options.closeAfter >= 0) block = std::min(block, m_options.closeAfter - position);
        if (m_options.rate > 0) {
          block = std::min<int64_t>(block, m_options.rate / 50);
          // The due time is reckoned from the start of the transfer, so late wake-ups do not add
          // up. At 100000 bytes per second a block is 2000 bytes, and the second one is due after
          // 20 ms.
          const auto due = started + std::chrono::microseconds(sent * 1000000 / m_options.rate);
          std::this_thread::sleep_until(due);
        }
        const ssize_t done = send(data, m_options.file.data() + position, static_cast<size_t>(block), MSG_NOSIGNAL);
        if (done <= 0) break;
        position += done;
        sent += done;
      }
      // Closing the data connection marks the end of the file for the client, so it comes before
      // the final reply.
      close(data);
      m_rest = 0;
      SendText(control, closedEarly ? "426 connection closed\r\n" : "226 transfer complete\r\n");
    } else if (verb == "STOR") {
      SendText(control, Reply("STOR", "150 ready to receive\r\n"));
      const int data = AcceptData();
      if (data < 0) continue;
      if (m_options.storNeverRead) {
        HoldUnread(control, data);
        close(data);
        SendText(control, "426 connection closed; transfer aborted\r\n");
        continue;
      }
      std::string received;
      char buffer[65536];
      const auto started = std::chrono::steady_clock::now();
      while (!m_stop) {
        size_t want = sizeof buffer;
        if (m_options.storRate > 0) {
          // A fiftieth of a second's worth for each read, but at least one byte, because a recv of
          // 0 bytes would look like the end of the data.
          want = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(sizeof buffer, m_options.storRate / 50)));
          const auto due = started + std::chrono::microseconds(static_cast<int64_t>(received.size()) * 1000000 /
                                                               m_options.storRate);
          std::this_thread::sleep_until(due);
        }
        if (!WaitReadable(data, 20)) continue;
        const ssize_t got = recv(data, buffer, want, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
      }
      close(data);
      // Lets a test keep the client waiting for the final reply after all the data has been taken.
      Pause(m_options.storFinalDelayMs);
      {
        std::lock_guard<std::mutex> guard(m_lock);
        // A resumed store continues the file stored under its name; a fresh one starts it anew.
        std::string& file = m_files[argument];
        // With offset 4, a stored "abcdef" and "XY" received, the file becomes "abcdXY". If it is
        // shorter than the offset, resize fills the gap with zero bytes.
        if (m_rest == 0) file.clear();
        file.resize(static_cast<size_t>(m_rest));
        file += received;
        m_stored = file;
        // RETR sends this content whatever name is asked for, so a later download returns what was
        // uploaded last.
        m_options.file = m_stored;
      }
      m_rest = 0;
      SendText(control, m_options.storFinalReply);
    } else if (verb == "QUIT") {
      SendText(control, "221 bye\r\n");
      break;
    } else {
      SendText(control, "502 not implemented\r\n");
    }
  }
  // Counts sessions ended by QUIT or by the client's leaving, not those cut off by Stop.
  if (!m_stop) ++m_closedSessions;
}

// Accepts one client, greets it and never reads. The small receive buffer fills early, so the
// client's sends soon block. The connection stays open until holdMs has passed or the destructor
// sets m_stop.
DeafServer::DeafServer(int holdMs) {
  m_listen = ListenLoopback(1, &m_port, 4096);
  if (m_listen < 0) return;
  m_thread = std::thread([this, holdMs] {
    int control = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
    while (!m_stop && std::chrono::steady_clock::now() < until) {
      if (control < 0 && WaitReadable(m_listen, 10)) {
        control = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        static const char kGreeting[] = "220 deaf server\r\n";
        // The size less one leaves out the string's closing zero byte.
        if (control >= 0) send(control, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (control >= 0) close(control);
  });
}

DeafServer::~DeafServer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listen >= 0) close(m_listen);
}

BlockedListener::BlockedListener() {
  m_listen = ListenLoopback(0, &m_port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(m_port);
  // Fill the accept queue so that the next connect waits for an answer that never comes.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that a connect that finds the queue full does not hang the constructor
    // itself.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    m_fillers.push_back(fd);
  }
  // Gives the started connects time to take their places in the queue before a test makes its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The fillers stay open for the object's whole life, because they are what keeps the queue full.
BlockedListener::~BlockedListener() {
  for (int fd : m_fillers) close(fd);
  if (m_listen >= 0) close(m_listen);
}

}  // namespace vesk::test

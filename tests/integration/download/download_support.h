// Shared pieces of the download end-to-end tests: a stack of storage servers with a published file, the
// library logged in against it, and a host thread that polls, pauses and stops while the blocking download
// call runs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/corvane_stack.h"

namespace vesk::test {

// Six servers, each piece position of a chunk on its own server (two of each type).
inline std::vector<std::string> SixServers() { return {"dak", "wem", "zor", "dak", "wem", "zor"}; }

// A stack of the six servers whose control server cuts pieces of about pieceSize, and a file published so.
inline StackOptions SixServerStack(int64_t pieceSize) {
  StackOptions options;
  options.types = SixServers();
  options.pieceSize = pieceSize;
  return options;
}
inline PublishOptions PiecesOf(int64_t pieceSize) {
  PublishOptions options;
  options.pieceSize = pieceSize;
  return options;
}

class DownloadTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the stack (with these options) and logs the library in; false with a test failure.
  bool StartStack(StackOptions options);
  // Writes size pseudo-random bytes to a file in the stack's scratch folder; its path.
  std::string MakeSource(const std::string& name, size_t size, unsigned seed);
  // The folder downloads go to, and the working folder of checksum pieces.
  std::string TargetFolder() const;
  std::string WorkFolder() const;
  // MD5 hex of a file ("" when it cannot be read).
  static std::string Md5(const std::string& path);
  // Bytes of the target file now (-1 when missing).
  int64_t TargetSize(const std::string& name) const;
  // The emResult words (with their nLogNo) of the download reports sent so far, e.g. "ING", "ING:3", "PAZ:3".
  // Only those of one file when fileNo is not 0.
  std::vector<std::string> ResultReports(int64_t fileNo = 0);
  // The error reports sent so far, as their request targets.
  std::vector<std::string> ErrorReports();
  // The job log's text.
  std::string JobLog() const;
  // Checksum piece files left in the working folder.
  std::vector<std::string> WorkFiles() const;
  // Restarts every storage server with a fault (e.g. {"--retr-rate", "200000"}).
  void RestartAll(const std::vector<std::string>& faults);

  std::unique_ptr<CorvaneStack> m_stack;
};

// Runs an action on a thread of its own once a condition holds (checked every 5 ms, for at most timeoutMs).
class HostThread {
 public:
  HostThread(std::function<bool()> when, std::function<void()> action, int timeoutMs = 20000);
  ~HostThread();
  bool Acted() const { return m_bActed; }
  // Waits until a started action has returned (the action may still run when the call it acted on has
  // returned: a pause ends the download call before its report is sent); stops watching otherwise.
  bool Finish();

 private:
  std::atomic<bool> m_bDone{false};
  std::atomic<bool> m_bActed{false};
  std::thread m_thread;
};

// Runs the blocking download call on a thread of its own; the test waits for it with a deadline.
std::future<bool> StartDownload(const std::string& folder, const std::string& name, int64_t fileNo);
// Waits for the call within the bound; a call that does not return is a wait nobody woke: the test program
// ends with the message rather than wait for it forever (a future of std::async waits when destroyed).
bool Returned(std::future<bool>& call, const char* what);
// Polls the condition every 5 ms until it holds (true) or timeoutMs have passed (false).
bool PollUntil(const std::function<bool()>& condition, int timeoutMs = 20000);

}  // namespace vesk::test

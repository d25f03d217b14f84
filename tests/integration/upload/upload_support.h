// The local Corvane service set up for uploads (a CorvaneStack, logged in, with a working folder), and the
// readers of what the service received.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/corvane_stack.h"

namespace vesk::test {

// The data piece size the control server aims at in the upload tests.
inline constexpr int64_t kUploadPieceSize = 65536;

// One piece report as the control server received it.
struct PieceReport {
  int chunk = 0;
  int order = 0;
  std::string hash;
  uint64_t size = 0;
  int serverNo = 0;
  std::string Name() const;
};

class UploadTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the stack with these server types (faults: storage_server.py options per server, by index),
  // logs in and sets the working folder (workFolder, or one of the stack's own when empty); pieceSize is the
  // data piece size the control server aims at.
  bool StartStack(const std::vector<std::string>& types, const std::vector<std::vector<std::string>>& faults = {},
                  const std::string& workFolder = "", int64_t pieceSize = kUploadPieceSize);
  // A source file of bytes in the stack's scratch folder.
  std::string SourceFile(const std::string& name, const std::string& bytes);
  int64_t Upload(const std::string& name, const std::string& path, size_t size);
  // Downloads file fileNo with the download engine into a fresh folder; its bytes, or "<failed>".
  std::string DownloadBack(int64_t fileNo, const std::string& name);

  std::vector<std::string> Targets(const std::string& path = "") { return m_stack->RequestTargets(path); }
  std::vector<PieceReport> PieceReports();
  // emStatus of every status report, in order.
  std::vector<std::string> StatusValues();
  // sCode of every error report, in order.
  std::vector<std::string> ErrorCodes();
  // Every reported piece lies on its server under its name with its bytes; the data pieces in order give
  // back the file.
  void ExpectStoredFile(const std::string& bytes);
  // The job log's queued items ("Push UploadData") came chunk after chunk, each chunk's pieces in order,
  // and every reported piece was queued.
  void ExpectQueuedInChunkOrder();
  // No storage password in the logs or in anything the control server received.
  void ExpectNoPasswords();
  // STOR commands every storage server received so far, together.
  size_t StoreCount();
  // Piece files left in the working folder.
  std::vector<std::string> PieceFilesLeft();
  std::string UploadLog() const;

  std::unique_ptr<CorvaneStack> m_stack;
  std::string m_strWorkFolder;
};

// Runs Vesk_Upload on a thread of its own (joined by Join). The constructor returns once the thread is
// about to make the call (bounded), so that a delay the test takes from there falls inside the call
// however long the thread took to start.
class UploadCall {
 public:
  UploadCall(std::string name, std::string path, int64_t size);
  ~UploadCall() { Join(); }
  UploadCall(const UploadCall&) = delete;
  UploadCall& operator=(const UploadCall&) = delete;
  bool Done() const { return m_done; }
  int64_t Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_result;
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  int64_t m_result = -1;
};

// Polls (bounded, 5 ms apart) until the condition holds; its value at the end.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Query value of name in a request target ("" when absent).
std::string QueryValue(const std::string& target, const std::string& name);
std::string PathOf(const std::string& target);
std::string Md5Hex(const std::string& bytes);
bool Contains(const std::vector<std::string>& values, const std::string& value);

}  // namespace vesk::test

/*
 * Runs the library against a local server stack and gathers the evidence tests check. StartStack
 * has to succeed first, because the folders, the job log and the recorded requests are reached
 * through m_stack. What a download did is then read from outside the library: request targets the
 * service received, log text and files on disk. The free helpers and HostThread move a watcher or
 * the blocking call to a second thread and bound the waiting.
 */
#include "download_support.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "support/pattern.h"
#include "support/server_process.h"
#include "vesk/vesk.h"

namespace vesk::test {

void DownloadTest::TearDown() {
  // Closing comes first, while the servers still run; the log is read before the reset, since its
  // path comes from the stack.
  Vesk_Close();
  // A failed test shows the end of the job's log.
  if (HasFailure() && m_stack) {
    const std::string log = JobLog();
    // A log of 10,000 bytes is printed from offset 4,000, one of 6,000 or fewer whole.
    const size_t from = log.size() > 6000 ? log.size() - 6000 : 0;
    std::fprintf(stderr, "--- end of DownloadLog.txt ---\n%s\n", log.substr(from).c_str());
  }
  m_stack.reset();
}

bool DownloadTest::StartStack(StackOptions options) {
  m_stack = std::make_unique<CorvaneStack>(std::move(options));
  if (!m_stack->Start()) {
    ADD_FAILURE() << m_stack->Error();
    return false;
  }
  // A download into a folder that does not exist fails, so both are made before a test can start
  // one.
  vesk::platform::CreateDirectories(TargetFolder());
  vesk::platform::CreateDirectories(WorkFolder());
  Vesk_SetTempDir(WorkFolder().c_str());
  if (Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword) != 1) {
    ADD_FAILURE() << "login refused";
    return false;
  }
  return true;
}

std::string DownloadTest::MakeSource(const std::string& name, size_t size, unsigned seed) {
  const std::string path = m_stack->WorkDir() + "/" + name;
  // EXPECT, because a gtest ASSERT returns without a value and would not compile here; the path is
  // returned even when the write failed.
  EXPECT_TRUE(WriteFile(path, RandomBytes(size, seed)));
  return path;
}

std::string DownloadTest::TargetFolder() const { return m_stack->WorkDir() + "/target"; }
std::string DownloadTest::WorkFolder() const { return m_stack->WorkDir() + "/pieces"; }

std::string DownloadTest::Md5(const std::string& path) {
  int error = 0;
  return CMD5::GetString(nullptr, path, true, error);
}

int64_t DownloadTest::TargetSize(const std::string& name) const {
  return vesk::platform::FileSize(TargetFolder() + "/" + name);
}

std::vector<std::string> DownloadTest::ResultReports(int64_t fileNo) {
  std::vector<std::string> words;
  static const Pattern kResult("emResult=([A-Z]+)");
  static const Pattern kLog("nLogNo=(-?[0-9]+)");
  for (const std::string& target : m_stack->RequestTargets("/download/put_result.php")) {
    std::vector<std::string> result;
    if (!kResult.Finds(target, &result)) continue;
    // The trailing "&" keeps file 12 from matching nFileNo=123.
    if (fileNo != 0 && target.find("nFileNo=" + std::to_string(fileNo) + "&") == std::string::npos) continue;
    std::string word = result[1];
    std::vector<std::string> log;
    // A PAZ report with nLogNo=3 becomes "PAZ:3"; one without a log number stays a bare word.
    if (kLog.Finds(target, &log)) word += ":" + log[1];
    words.push_back(word);
  }
  return words;
}

std::vector<std::string> DownloadTest::ErrorReports() { return m_stack->RequestTargets("/error/put_error_log.php"); }

std::string DownloadTest::JobLog() const { return ReadFile(m_stack->LogDir() + "/DownloadLog.txt"); }

std::vector<std::string> DownloadTest::WorkFiles() const {
  std::vector<std::string> names;
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (DIR* dir = opendir(WorkFolder().c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

void DownloadTest::RestartAll(const std::vector<std::string>& faults) {
  // A failed ASSERT leaves only this method, so the calling test runs on.
  for (int k = 0; k < m_stack->Count(); ++k) ASSERT_TRUE(m_stack->RestartServer(k, faults));
}

HostThread::HostThread(std::function<bool()> when, std::function<void()> action, int timeoutMs) {
  m_thread = std::thread([this, when = std::move(when), action = std::move(action), timeoutMs] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_bDone && std::chrono::steady_clock::now() < deadline) {
      if (when()) {
        action();
        // Set after the action returns, so true means it has finished, not just begun.
        m_bActed = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

bool HostThread::Finish() {
  m_bDone = true;
  // The joinable check lets the destructor call this again after a test already has.
  if (m_thread.joinable()) m_thread.join();
  return m_bActed;
}

HostThread::~HostThread() { Finish(); }

std::future<bool> StartDownload(const std::string& folder, const std::string& name, int64_t fileNo) {
  // The strings are captured by value, so their c_str() pointers outlive the caller's arguments.
  return std::async(std::launch::async,
                    [folder, name, fileNo] { return Vesk_Download(folder.c_str(), name.c_str(), fileNo, 0); });
}

bool Returned(std::future<bool>& call, const char* what) {
  // get() empties the future, so each call can be waited for here once.
  if (call.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return call.get();
  std::fprintf(stderr, "the blocking download call did not return after the %s\n", what);
  std::fflush(stderr);
  std::abort();
}

bool PollUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vesk::test

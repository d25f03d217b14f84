// Uploads of the same bytes under another name against six vsftpd storage servers (Debian's vsftpd through
// scripts/vsftpd-fixture, a local user chrooted into each server's root): one failing with a server down,
// one paused halfway; the first file must download whole during and after both. Needs root to set the
// servers up (skipped otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "support/environment.h"
#include "support/server_process.h"
#include "upload/upload_data.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

// Builds a whole storage setup on the local machine, six vsftpd servers plus a control server, and
// drives the client library through its public calls against it. SetUp starts the storage servers
// first, since the control server's arguments carry the ports they report, then points the library
// at the control server through environment variables and logs in. The test compares MD5 hashes of
// downloads while it stops and restarts servers or stops an upload, and searches the server roots
// on disk for files that are not pieces. A server keeps its port across restarts, so the control
// server's list stays valid.
constexpr const char* kUser = "veskupsafe";
constexpr const char* kPassword = "pw-upload-safety";
constexpr int kServers = 6;
constexpr int64_t kBigPiece = 8 << 20;
// 41,943,040 bytes, exactly five full pieces with no short one at the end.
constexpr size_t kFileBytes = 5 * static_cast<size_t>(kBigPiece);

class UploadVsftpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, but TearDown still runs: m_ports and m_strBase are empty then,
    // so no server is stopped and no folder removed.
    if (geteuid() != 0) GTEST_SKIP() << "setting up vsftpd (a local user and a chroot) needs root";
    m_strBase = MakeTempFolder("vesk-upload-vsftpd");
    // The servers' user reaches its roots through this folder.
    namespace fs = std::filesystem;
    fs::permissions(m_strBase, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    // Port 0 stands for "not started yet". Sizing the list before the first start also lets
    // TearDown stop all six servers when one of the starts fails.
    m_ports.assign(kServers, 0);
    for (int k = 0; k < kServers; ++k) {
      fs::create_directories(Root(k));
      fs::create_directories(State(k));
      ASSERT_TRUE(StartServer(k)) << "vsftpd " << k << " did not start";
    }
    std::vector<std::string> args = {kPython, SourcePath("devstack/control_server.py"), "--port", "0",
                                     "--log-port", "0", "--user", "alice:pw", "--piece-size",
                                     std::to_string(kBigPiece)};
    for (int k = 0; k < kServers; ++k) {
      // wem and zor only: dak pieces would be fetched over HTTP, which vsftpd does not serve.
      args.push_back("--storage");
      // Server numbers count from 1 while k counts from 0: k = 2 becomes a wem entry with number
      // 3.
      args.push_back(std::string(k % 2 == 0 ? "wem" : "zor") + ":127.0.0.1:" + std::to_string(m_ports[k]) + ":" +
                     kUser + ":" + kPassword + ":" + std::to_string(k + 1));
    }
    ASSERT_TRUE(m_control.Start(args));
    const std::string logs = m_strBase + "/logs";
    const std::string work = m_strBase + "/work";
    platform::CreateDirectory(logs);
    platform::CreateDirectory(work);
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"VESK_CONTROL_HOST", "127.0.0.1"},
                                                          {"VESK_CONTROL_PORT", m_control.Value("port")},
                                                          {"VESK_LOG_POST_PORT", m_control.Value("log_port")},
                                                          {"VESK_LOG_DIR", logs}}) {
      // Held in the fixture rather than in the loop, so that the objects last until TearDown
      // clears them.
      m_environment.push_back(std::make_unique<SavedEnvironment>(name));
      m_environment.back()->Set(value);
    }
    Vesk_SetTempDir(work.c_str());
    ASSERT_EQ(Vesk_Login("alice", "pw"), 1);
  }

  // The client closes before the servers it talks to stop. The base folder goes last because
  // stopping a server still needs its state folder.
  void TearDown() override {
    Vesk_Close();
    m_control.Stop();
    for (int k = 0; k < static_cast<int>(m_ports.size()); ++k) StopServer(k);
    m_environment.clear();
    if (!m_strBase.empty()) RemoveTree(m_strBase);
  }

  std::string Root(int k) const { return m_strBase + "/root" + std::to_string(k); }
  std::string State(int k) const { return m_strBase + "/state" + std::to_string(k); }

  // Starts server k (again on its port once it had one).
  bool StartServer(int k) {
    std::string output;
    const int status = RunProgram({SourcePath("scripts/vsftpd-fixture"), "start", "--port",
                                   std::to_string(m_ports[k]), "--root", Root(k), "--user", kUser, "--password",
                                   kPassword, "--state", State(k)},
                                  60000, output);
    unsigned port = 0;
    const size_t at = output.find("READY port=");
    // 11 is the length of "READY port=". Without digits after it strtoul gives 0, which the next
    // line treats as a failed start.
    if (at != std::string::npos) port = static_cast<unsigned>(std::strtoul(output.c_str() + at + 11, nullptr, 10));
    if (status != 0 || port == 0) return false;
    m_ports[k] = static_cast<int>(port);
    return true;
  }
  void StopServer(int k) {
    std::string output;
    RunProgram({SourcePath("scripts/vsftpd-fixture"), "stop", "--state", State(k)}, 30000, output);
  }

  // EXPECT rather than ASSERT, because ASSERT macros only work in functions returning void; after
  // a failed write the path is still returned.
  std::string SourceFile(const std::string& name, const std::string& bytes) {
    const std::string path = m_strBase + "/" + name;
    EXPECT_TRUE(WriteFile(path, bytes));
    return path;
  }
  std::string DownloadedHash(int64_t fileNo, const std::string& name) {
    // A new folder for each call (back1, back2, ...) keeps an earlier copy from being hashed in
    // place of this download.
    const std::string folder = m_strBase + "/back" + std::to_string(++m_nDownloads);
    platform::CreateDirectory(folder);
    // This text can never equal an MD5 hash, so a failed download fails the caller's comparison
    // and shows up in its message.
    if (!Vesk_Download(folder.c_str(), name.c_str(), fileNo, 0)) return "<failed>";
    return Md5Hex(ReadFile(folder + "/" + name));
  }
  std::vector<std::string> LeftoversOnServers() const {
    std::vector<std::string> left;
    for (int k = 0; k < kServers; ++k) {
      std::error_code error;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(Root(k), error)) {
        const std::string name = entry.path().filename().string();
        // Full paths are collected so that a failed comparison shows which server holds the file.
        if (entry.is_regular_file() && !IsPieceFileName(name)) left.push_back(entry.path().string());
      }
    }
    return left;
  }

  std::string m_strBase;
  std::vector<int> m_ports;
  ServerProcess m_control;
  std::vector<std::unique_ptr<SavedEnvironment>> m_environment;
  int m_nDownloads = 0;
};

// One test for both cases: the servers' system user is set up once per process.
TEST_F(UploadVsftpdTest, FailedAndPausedUploadsOfTheSameBytesLeaveTheFirstFileWhole) {
  const std::string bytes = RandomBytes(kFileBytes, 53);
  const std::string hash = Md5Hex(bytes);
  const int64_t first = Vesk_Upload("first.bin", SourceFile("first.bin", bytes).c_str(),
                                    static_cast<int64_t>(bytes.size()));
  ASSERT_GT(first, 0);
  // Proves the first file good before anything is disturbed; all three files share these bytes, so
  // one hash serves every later check.
  ASSERT_EQ(DownloadedHash(first, "first.bin"), hash);

  // Failing: the third data piece's server is down, and so is its spare.
  StopServer(2);
  StopServer(3);
  const std::string failing = SourceFile("failing.bin", bytes);
  EXPECT_EQ(Vesk_Upload("failing.bin", failing.c_str(), static_cast<int64_t>(bytes.size())), 0);
  EXPECT_EQ(Vesk_GetState(), 6);
  // The servers return one at a time: the next download runs with index 2 still down and must
  // succeed with five of six.
  ASSERT_TRUE(StartServer(3));
  EXPECT_EQ(DownloadedHash(first, "first.bin"), hash);
  ASSERT_TRUE(StartServer(2));
  EXPECT_EQ(DownloadedHash(first, "first.bin"), hash);
  EXPECT_EQ(LeftoversOnServers(), std::vector<std::string>{});

  // Paused halfway: the job's own rate limit keeps its stores going for a few seconds.
  SavedEnvironment limit("VESK_MAX_UPLOAD_RATE");
  // Stays set until the test body ends, so the repeated upload below runs under it too.
  limit.Set("8000000");
  const std::string paused = SourceFile("paused.bin", bytes);
  // -1 means the call has not returned, distinct from the 0 expected of a stopped upload.
  std::atomic<int64_t> result{-1};
  // Vesk_Upload blocks until the upload ends, so it needs its own thread while this one watches
  // and stops it. The lambda uses locals by reference, so it must be joined before they go.
  std::thread call([&] { result = Vesk_Upload("paused.bin", paused.c_str(), static_cast<int64_t>(bytes.size())); });
  // Waits for more than 8,388,608 of the 41,943,040 bytes, so the stop lands after over a piece's
  // worth of data was sent.
  const bool halfway = WaitUntil([] { return Vesk_GetState() == 1 && Vesk_GetUploadSize() > kBigPiece; });
  Vesk_SetStop();
  call.join();
  // Checked only after the join: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  ASSERT_TRUE(halfway);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Vesk_GetState(), 4);
  EXPECT_EQ(DownloadedHash(first, "first.bin"), hash);
  // The same source and name again must now complete, and both files must download whole
  // afterwards.
  const int64_t second = Vesk_Upload("paused.bin", paused.c_str(), static_cast<int64_t>(bytes.size()));
  ASSERT_GT(second, 0);
  EXPECT_EQ(DownloadedHash(first, "first.bin"), hash);
  EXPECT_EQ(DownloadedHash(second, "paused.bin"), hash);
  EXPECT_EQ(LeftoversOnServers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::test

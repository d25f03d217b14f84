// Downloads of seeded descriptions against the control server alone (no storage server listens): a
// description that does not lay the file out is refused before anything is fetched or taken as complete, and
// a stop raised while the description is still on its way pauses the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "control_fixture.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "support/server_process.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

constexpr const char* kDescribe = "/download/get_server_list2.php";

// One chunk of one data piece of dataSize bytes and its checksum piece, on a server that is not there.
std::string OneChunk(int dataSize) {
  const std::string server =
      R"({"sIp": "127.0.0.1", "nPort": 9, "sId": "u", "sPassword": "p", "sType": "wem", "nServerNo": 1})";
  const std::string size = std::to_string(dataSize);
  return R"([{"nSize": )" + std::to_string(2 * dataSize) + R"(, "sHash": ")" + std::string(32, 'c') +
         R"(", "pieces": [{"nOrder": 1, "nSize": )" + size + R"(, "sHash": ")" + std::string(32, 'a') +
         R"(", "servers": [)" + server + R"(]}, {"nOrder": 0, "nSize": )" + size + R"(, "sHash": ")" +
         std::string(32, 'b') + R"(", "servers": [)" + server + "]}]}]";
}

class DownloadDescriptionTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    m_strTarget = MakeTempFolder("target");
    m_strWork = MakeTempFolder("work");
    Vesk_SetTempDir(m_strWork.c_str());
  }
  void TearDown() override {
    Vesk_Close();
    RemoveTree(m_strTarget);
    RemoveTree(m_strWork);
    ControlTest::TearDown();
  }
  void SeedFile(int64_t fileNo, int64_t size, const std::string& chunks) {
    Server().Seed(R"({"nFileNo": )" + std::to_string(fileNo) + R"(, "nName": "f.bin", "nSize": )" +
                  std::to_string(size) + R"(, "chunks": )" + chunks + "}");
  }
  std::string JobLog() const { return ReadFile(platform::JoinPath(m_strLogDir, "DownloadLog.txt")); }

  std::string m_strTarget;
  std::string m_strWork;
};

TEST_F(DownloadDescriptionTest, ChunksThatDoNotCoverTheSizeExactlyFailTheDownload) {
  const struct {
    const char* what;
    int64_t size;
    std::string chunks;
    int64_t localBytes;  // a target file of this length is on disk and the call resumes (-1: none)
  } cases[] = {
      {"no chunks", 42, "[]", -1},
      {"chunks short of the size", 42, OneChunk(21), 21},
      {"chunks beyond the size", 21, OneChunk(42), 42},
      {"a negative size", -1, "[]", -1},
  };
  LoginUser();
  int64_t fileNo = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++fileNo;
    SeedFile(fileNo, c.size, c.chunks);
    const std::string target = platform::JoinPath(m_strTarget, "f.bin");
    platform::DeleteFile(target);
    if (c.localBytes >= 0) {
      ASSERT_TRUE(WriteFile(target, std::string(static_cast<size_t>(c.localBytes), 'x')));
    }
    Server().ForgetRequests();
    EXPECT_FALSE(Vesk_Download(m_strTarget.c_str(), "f.bin", fileNo, c.localBytes >= 0 ? 1 : 0));
    EXPECT_EQ(Vesk_GetState(), 0);  // the failed job is gone
    EXPECT_NE(JobLog().find("잘못된 조각 목록:size"), std::string::npos) << JobLog();
    EXPECT_EQ(JobLog().find("이미 존재하는 파일입니다."), std::string::npos);
    // The failure is the description's, reported with its code; no target file was made.
    bool reported = false;
    for (const auto& request : Server().Requests("/error/put_error_log.php")) {
      reported = reported || request.target.find("&sCode=D1&") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(platform::FileExists(target), c.localBytes >= 0);
  }
}

TEST_F(DownloadDescriptionTest, AStopWhileTheDescriptionIsFetchedPausesTheCall) {
  LoginUser();
  SeedFile(900, 42, OneChunk(42));
  Server().Fault(R"({"path": "/download/get_server_list2.php", "kind": "delay", "seconds": 1.5})");
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopSent{false};
  std::thread host([&] {
    // Once the job exists and its description is on its way (bounded wait), the host stops.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (JobLog().find("CDownload()") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopSent = JobLog().find("SetDownloadData()") == std::string::npos;
    Vesk_SetStop();
    stopReturned = true;
  });
  const bool result = Vesk_Download(m_strTarget.c_str(), "f.bin", 900, 0);
  host.join();
  ASSERT_TRUE(stopSent);
  EXPECT_EQ(Server().Requests(kDescribe).size(), 1u);
  EXPECT_FALSE(result);
  EXPECT_TRUE(stopReturned);
  // Paused before any piece was asked for: the job stays current and paused, no error.
  EXPECT_EQ(Vesk_GetState(), 4);
  EXPECT_EQ(Vesk_GetError(), 0);
  EXPECT_EQ(JobLog().find("Data 다운로드"), std::string::npos) << JobLog();
}

}  // namespace
}  // namespace vesk::test

// One piece upload worker against a local storage server.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/paths.h"
#include "support/server_process.h"
#include "upload/connection_pool.h"
#include "upload/piece_files.h"
#include "upload/upload_thread.h"
#include "upload_support.h"

namespace vesk::test {
namespace {

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strBase = MakeTempFolder("worker");
    platform::CreateDirectory(m_strBase + "/work");
  }
  void TearDown() override {
    m_server.Stop();
    RemoveTree(m_strBase);
  }
  bool StartServer(const std::vector<std::string>& options) {
    std::vector<std::string> args = {kPython, SourcePath("devstack/storage_server.py"), "--root",
                                     m_strBase + "/root", "--user", "u", "--password", "p", "--command-log",
                                     m_strBase + "/commands.log"};
    args.insert(args.end(), options.begin(), options.end());
    return m_server.Start(args);
  }
  ServerInfo Server(int port) const {
    ServerInfo server;
    server.sIp = "127.0.0.1";
    server.nPort = port;
    server.sId = "u";
    server.sPassword = "p";
    server.sType = "wem";
    server.nServerNo = 3;
    return server;
  }
  // An item for a piece file of bytes in the working folder, announced as size bytes long.
  std::unique_ptr<UploadData> Item(const std::string& bytes, uint64_t size, std::vector<ServerInfo> servers) {
    auto item = std::make_unique<UploadData>();
    item->pieceHash = Md5Hex(bytes);
    item->pieceSize = size;
    item->order = 1;
    item->chunkNo = 1;
    item->servers = std::move(servers);
    EXPECT_TRUE(m_files.Write(m_strBase + "/work/" + item->Name(), bytes.data(), bytes.size()));
    return item;
  }
  bool WaitEnd(CUploadThread& worker, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (worker.State() == UploadWorkerState::kRunning && std::chrono::steady_clock::now() < end) {
      platform::SleepMilliseconds(5);
    }
    return worker.State() != UploadWorkerState::kRunning;
  }

  std::string m_strBase;
  ServerProcess m_server;
  CPieceFiles m_files;
};

TEST_F(WorkerTest, PieceOfTwoGibibytesOrMoreIsVerifiedWithTheSixtyFourBitSize) {
  // The server reports 2^31 + 5 bytes for the piece, as it would for a piece of that size.
  const uint64_t big = (1ull << 31) + 5;
  ASSERT_TRUE(StartServer({"--size-reply", std::to_string(big)}));
  CUploadThread worker(m_strBase + "/work", false, &m_files);
  const std::string bytes = RandomBytes(1000, 3);
  ASSERT_TRUE(worker.StartWorker(Item(bytes, big, {Server(m_server.IntValue("port"))}), 77));
  ASSERT_TRUE(WaitEnd(worker));
  EXPECT_EQ(worker.State(), UploadWorkerState::kDone) << worker.LastError().strDescription;
  EXPECT_EQ(worker.Item()->serverIndex, 0);
  // Verified: the local file is gone, and it was stored under its piece folder.
  EXPECT_FALSE(platform::FileExists(m_strBase + "/work/" + worker.ItemName()));
  const std::string name = worker.ItemName();
  EXPECT_EQ(ReadFile(m_strBase + "/root/" + name.substr(0, 2) + "/" + name), bytes);
}

TEST_F(WorkerTest, RefusedServerThenNoSpareThenNoThirdRun) {
  ASSERT_TRUE(StartServer({}));
  const int port = m_server.IntValue("port");
  m_server.Stop();
  CUploadThread worker(m_strBase + "/work", false, &m_files);
  ASSERT_TRUE(worker.StartWorker(Item("piece", 5, {Server(port)}), 77));
  ASSERT_TRUE(WaitEnd(worker));
  EXPECT_EQ(worker.State(), UploadWorkerState::kFailed);
  EXPECT_EQ(worker.LastError().Code(), ErrorCode::kFtpConnect);
  EXPECT_EQ(worker.LastError().nServerNo, 3);
  // The password field stays empty.
  const std::string prefix = "FTP 연결 실패(127.0.0.1:" + std::to_string(port) + "@u/)-";
  EXPECT_EQ(worker.LastError().strDescription.rfind(prefix, 0), 0u) << worker.LastError().strDescription;
  ASSERT_TRUE(worker.ReConnect());
  ASSERT_TRUE(WaitEnd(worker));
  EXPECT_EQ(worker.State(), UploadWorkerState::kFailed);
  EXPECT_EQ(worker.LastError().Code(), ErrorCode::kFtpUpload);
  EXPECT_EQ(worker.LastError().nServerNo, -1);
  EXPECT_FALSE(worker.ReConnect());
  EXPECT_EQ(worker.LastError().strDescription, "재접속실패:2");
  EXPECT_TRUE(platform::FileExists(m_strBase + "/work/" + worker.ItemName()));
}

TEST_F(WorkerTest, WorkerWaitingInAPauseEndsWhenDestroyed) {
  ASSERT_TRUE(StartServer({"--stor-rate", "20000"}));
  auto worker = std::make_unique<CUploadThread>(m_strBase + "/work", false, &m_files);
  ASSERT_TRUE(worker->StartWorker(Item(RandomBytes(200000, 5), 200000, {Server(m_server.IntValue("port"))}), 77));
  const auto begin = std::chrono::steady_clock::now();
  while (!worker->IsLoggedIn() && std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
    platform::SleepMilliseconds(5);
  }
  ASSERT_TRUE(worker->IsLoggedIn());
  // The pause aborts the store; the worker then waits for the pause to end, which never comes.
  worker->RequestPause();
  platform::SleepMilliseconds(300);
  EXPECT_EQ(worker->State(), UploadWorkerState::kRunning);
  const auto start = std::chrono::steady_clock::now();
  worker.reset();
  // Bounded: at once, or after the transfer's stall watchdog when the aborted send was blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A connection parked after a piece carries the next piece for the same server without a new login; one the
// server has closed meanwhile is replaced by a fresh connection, and the piece is stored all the same.
TEST_F(WorkerTest, ParkedConnectionCarriesTheNextPieceOrIsReplacedWhenDead) {
  for (const bool serverRestarted : {false, true}) {
    SCOPED_TRACE(serverRestarted ? "server restarted between the pieces" : "server up");
    ASSERT_TRUE(StartServer({}));
    const int port = m_server.IntValue("port");
    const std::string log = m_strBase + "/commands.log";
    auto logins = [&] {
      const std::string commands = ReadFile(log);
      size_t count = 0;
      for (size_t at = commands.find("USER"); at != std::string::npos; at = commands.find("USER", at + 1)) ++count;
      return count;
    };
    const size_t loginsBefore = logins();
    CConnectionPool pool;
    for (unsigned piece = 0; piece < 2; ++piece) {
      if (piece == 1 && serverRestarted) {
        m_server.Stop();
        ASSERT_TRUE(StartServer({"--port", std::to_string(port)}));
      }
      CUploadThread worker(m_strBase + "/work", false, &m_files, nullptr, nullptr, &pool);
      const std::string bytes = RandomBytes(70000, 11 + piece + (serverRestarted ? 2 : 0));
      ASSERT_TRUE(worker.StartWorker(Item(bytes, bytes.size(), {Server(port)}), 77));
      ASSERT_TRUE(WaitEnd(worker));
      EXPECT_EQ(worker.State(), UploadWorkerState::kDone) << worker.LastError().strDescription;
      const std::string name = worker.ItemName();
      EXPECT_EQ(ReadFile(m_strBase + "/root/" + name.substr(0, 2) + "/" + name), bytes);
      EXPECT_EQ(pool.Parked(), 1u);
    }
    EXPECT_EQ(logins() - loginsBefore, serverRestarted ? 2u : 1u);
    pool.Clear();
    m_server.Stop();
  }
}

}  // namespace
}  // namespace vesk::test

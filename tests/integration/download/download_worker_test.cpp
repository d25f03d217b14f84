// Piece workers of a download against a local storage server: the logged-in connection a piece leaves
// behind carries the next piece for the same server; a worker's events name it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "download/download_inbox.h"
#include "download/download_plan.h"
#include "download/download_thread.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "support/server_process.h"
#include "transfer/connection_pool.h"
#include "transfer/file_writer.h"

namespace vesk::test {
namespace {

std::string Md5Of(const std::string& bytes) {
  CMD5Context context;
  CMD5::MD5Update(context, bytes.data(), bytes.size());
  return CMD5::MD5Final(context);
}

size_t Count(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

class DownloadWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strBase = MakeTempFolder("dlworker");
    platform::CreateDirectory(m_strBase + "/work");
    ASSERT_TRUE(m_target.Open(m_strBase + "/target.bin"));
  }
  void TearDown() override {
    m_target.Close();
    m_server.Stop();
    RemoveTree(m_strBase);
  }
  bool StartServer(int port = 0) {
    return m_server.Start({kPython, SourcePath("devstack/storage_server.py"), "--root", m_strBase + "/root", "--user",
                           "u", "--password", "p", "--port", std::to_string(port), "--command-log", CommandLog()});
  }
  std::string CommandLog() const { return m_strBase + "/commands.log"; }
  // A data piece of these bytes stored on the server, listed with the one server on port.
  std::unique_ptr<PiecePlan> Piece(const std::string& bytes, int port) {
    auto server = std::make_unique<ServerInfo>();
    server->sIp = "127.0.0.1";
    server->nPort = port;
    server->sId = "u";
    server->sPassword = "p";
    server->sType = "dak";
    server->nServerNo = 4;
    m_servers.emplace_back();
    m_servers.back().push_back(std::move(server));
    auto piece = std::make_unique<PiecePlan>();
    piece->nRaidNo = static_cast<int64_t>(m_servers.size());
    piece->nOrder = 1;
    piece->nSize = bytes.size();
    piece->sHash = Md5Of(bytes);
    piece->bHashValid = true;
    piece->pServers = &m_servers.back();
    const std::string name = piece->FileName();
    platform::CreateDirectory(m_strBase + "/root");
    platform::CreateDirectory(m_strBase + "/root/" + name.substr(0, 2));
    EXPECT_TRUE(WriteFile(m_strBase + "/root/" + name.substr(0, 2) + "/" + name, bytes));
    return piece;
  }
  // What a worker for the piece at offset in the target file is given, with the pool.
  WorkerAssignment Assignment(PiecePlan* piece, uint64_t offset, CConnectionPool* pool) {
    WorkerAssignment assignment;
    assignment.pPiece = piece;
    assignment.nFileOffset = offset;
    assignment.pFileWriter = &m_target;
    assignment.params.strWorkFolder = m_strBase + "/work";
    assignment.params.pInbox = &m_inbox;
    assignment.params.pConnections = pool;
    return assignment;
  }
  // Such a worker, its thread started.
  std::unique_ptr<CDownloadThread> Start(PiecePlan* piece, uint64_t offset, CConnectionPool* pool) {
    auto worker = std::make_unique<CDownloadThread>(Assignment(piece, offset, pool));
    EXPECT_TRUE(worker->StartWorker(false));
    return worker;
  }
  bool WaitEnd(CDownloadThread& worker) {
    return m_inbox.WaitUntil(DownloadInbox::Clock::now() + std::chrono::seconds(20), [&] {
      return worker.State() != DownloadWorkerState::kTransferring;
    });
  }
  std::string TargetBytes(uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    if (!m_target.Read(bytes.data(), offset, static_cast<uint32_t>(size))) return std::string();
    return bytes;
  }

  std::string m_strBase;
  ServerProcess m_server;
  CFileWriter m_target;
  DownloadInbox m_inbox;
  // A deque keeps each list where it is while more are added (the pieces point at them).
  std::deque<std::vector<std::unique_ptr<ServerInfo>>> m_servers;
};

// The connection parked after a piece carries the next piece for the same server without a new login, from
// the piece's folder back to the login folder; one the server has closed meanwhile is replaced by a fresh
// connection, and the piece completes with no failure recorded.
TEST_F(DownloadWorkerTest, ParkedConnectionCarriesTheNextPieceOrIsReplacedWhenDead) {
  for (const bool serverRestarted : {false, true}) {
    SCOPED_TRACE(serverRestarted ? "server restarted between the pieces" : "server up");
    ASSERT_TRUE(StartServer());
    const int port = m_server.IntValue("port");
    const std::string first = RandomBytes(70000, serverRestarted ? 31 : 21);
    const std::string second = RandomBytes(50000, serverRestarted ? 32 : 22);
    auto firstPiece = Piece(first, port);
    auto secondPiece = Piece(second, port);
    const size_t loginsBefore = Count(ReadFile(CommandLog()), "USER");
    const size_t cdupsBefore = Count(ReadFile(CommandLog()), "CDUP");
    CConnectionPool pool;
    uint64_t offset = 0;
    for (PiecePlan* piece : {firstPiece.get(), secondPiece.get()}) {
      if (piece == secondPiece.get() && serverRestarted) {
        m_server.Stop();
        ASSERT_TRUE(StartServer(port));
      }
      auto worker = Start(piece, offset, &pool);
      ASSERT_TRUE(WaitEnd(*worker));
      EXPECT_EQ(worker->State(), DownloadWorkerState::kComplete) << worker->Error().strDescription;
      EXPECT_EQ(worker->Error().Code(), ErrorCode::kNone) << worker->Error().strDescription;
      EXPECT_TRUE(piece->bDone.load());
      EXPECT_EQ(worker->ReceivedNow(), piece->nSize);
      worker->Release();
      EXPECT_EQ(pool.Parked(), 1u);
      offset += piece->nSize;
    }
    EXPECT_EQ(TargetBytes(0, first.size()), first);
    EXPECT_EQ(TargetBytes(first.size(), second.size()), second);
    const std::string commands = ReadFile(CommandLog());
    EXPECT_EQ(Count(commands, "USER") - loginsBefore, serverRestarted ? 2u : 1u);
    // The taken connection went back to the login folder; a dead one got no further command.
    EXPECT_EQ(Count(commands, "CDUP") - cdupsBefore, serverRestarted ? 0u : 1u);
    pool.Clear();
    m_server.Stop();
  }
}

// A server that refuses the connection (a dead one, met in every chunk) takes no other server's parked
// connection away: the piece fails with a connect failure and the pool keeps what it had.
TEST_F(DownloadWorkerTest, RefusedConnectionLeavesTheParkedOnesInPlace) {
  ASSERT_TRUE(StartServer());
  const std::string bytes = RandomBytes(30000, 51);
  auto livePiece = Piece(bytes, m_server.IntValue("port"));
  auto deadPiece = Piece(RandomBytes(30000, 52), 1);  // nothing listens on port 1 of the loopback
  CConnectionPool pool;
  auto live = Start(livePiece.get(), 0, &pool);
  ASSERT_TRUE(WaitEnd(*live));
  ASSERT_EQ(live->State(), DownloadWorkerState::kComplete) << live->Error().strDescription;
  live->Release();
  ASSERT_EQ(pool.Parked(), 1u);
  auto dead = Start(deadPiece.get(), bytes.size(), &pool);
  ASSERT_TRUE(WaitEnd(*dead));
  EXPECT_EQ(dead->State(), DownloadWorkerState::kFailed);
  EXPECT_EQ(dead->Error().Code(), ErrorCode::kFtpConnect) << dead->Error().strDescription;
  dead->Release();
  EXPECT_EQ(pool.Parked(), 1u);
  pool.Clear();
}

// A piece that completes while its worker is paused or stopping leaves no connection open for the pool.
TEST_F(DownloadWorkerTest, PausedOrStoppingWorkerParksNoConnection) {
  ASSERT_TRUE(StartServer());
  const int port = m_server.IntValue("port");
  struct Case {
    const char* name;
    bool stop;
  };
  unsigned seed = 41;
  for (const Case& c : {Case{"paused", false}, Case{"stopping", true}}) {
    SCOPED_TRACE(c.name);
    auto piece = Piece(RandomBytes(40000, ++seed), port);
    CConnectionPool pool;
    auto worker = Start(piece.get(), 0, &pool);
    ASSERT_TRUE(WaitEnd(*worker));
    ASSERT_EQ(worker->State(), DownloadWorkerState::kComplete) << worker->Error().strDescription;
    worker->SetPauseSwitches(true, c.stop);
    worker->Release();
    EXPECT_EQ(pool.Parked(), 0u);
  }
}

// A worker's events name its position in the job's list, which the scheduler gave it: half its piece, then
// its end.
TEST_F(DownloadWorkerTest, EventsNameTheWorkersPosition) {
  ASSERT_TRUE(StartServer());
  auto piece = Piece(RandomBytes(70000, 61), m_server.IntValue("port"));
  CDownloadThread worker(Assignment(piece.get(), 0, nullptr));
  worker.SetPosition(7);
  ASSERT_TRUE(worker.StartWorker(false));
  std::vector<DownloadEvent> events;
  const auto deadline = DownloadInbox::Clock::now() + std::chrono::seconds(20);
  while (events.empty() || events.back().kind != DownloadEventKind::kWorkerChanged) {
    ASSERT_LT(DownloadInbox::Clock::now(), deadline);
    for (const DownloadEvent& event : m_inbox.Take(deadline)) events.push_back(event);
  }
  EXPECT_EQ(worker.State(), DownloadWorkerState::kComplete) << worker.Error().strDescription;
  EXPECT_EQ(events.front().kind, DownloadEventKind::kHalfReceived);
  for (const DownloadEvent& event : events) EXPECT_EQ(event.nWorker, 7);
  worker.Release();
}

}  // namespace
}  // namespace vesk::test

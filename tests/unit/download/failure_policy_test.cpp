// The failure policy on one chunk whose servers refuse every connection (a closed loopback port): what a
// first and a later failure lead to, the second download of an earlier soft failure, a failed checksum
// piece; and the per-type and time getters.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "download/download_thread.h"
#include "unit/download/download_test_peer.h"
#include "unit/download/download_worker_test_peer.h"

namespace {

std::string HashOf(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", n + 1);
  return text;
}

// One full chunk; piece order o is held by one server of types[o] that refuses connections, and the piece of
// order secondFor (if any) also by a wem-type server on another address.
std::unique_ptr<DownloadFileInfo> Chunk(const std::vector<std::string>& types, int secondFor = -1) {
  auto info = std::make_unique<DownloadFileInfo>();
  info->nFileNo = 9;
  auto chunk = std::make_unique<ChunkInfo>();
  chunk->nOrder = 1;
  chunk->sHash = HashOf(99);
  for (int order = 0; order < 6; ++order) {
    auto piece = std::make_unique<RaidInfo>();
    piece->nNo = order + 1;
    piece->nOrder = order;
    piece->nSize = 100;
    piece->sHash = HashOf(order);
    auto server = std::make_unique<ServerInfo>();
    server->sIp = "127.0.0.1";
    server->nPort = 1;
    server->sType = types[static_cast<size_t>(order)];
    server->nServerNo = order + 1;
    piece->servers.push_back(std::move(server));
    if (order == secondFor) {
      auto second = std::make_unique<ServerInfo>();
      second->sIp = "127.0.0.2";
      second->nPort = 1;
      second->sType = "wem";
      second->nServerNo = 77;
      piece->servers.push_back(std::move(second));
    }
    chunk->pieces.push_back(std::move(piece));
  }
  chunk->nSize = 600;
  info->nSize = 500;
  info->chunks.push_back(std::move(chunk));
  return info;
}

class FailurePolicy : public ::testing::Test {
 protected:
  void Prepare(const std::vector<std::string>& types, int secondFor = -1) {
    m_job->SetDownloadData(Chunk(types, secondFor));
    DownloadTestPeer::m_nTotalCount(*m_job) = 5;
    DownloadTestPeer::m_nRunLimit(*m_job) = 4;
    DownloadTestPeer::PlanChunks(*m_job);
    DownloadTestPeer::AdoptAll(*m_job);
  }
  CDownloadThread* Worker(int i) { return DownloadTestPeer::m_active(*m_job)[static_cast<size_t>(i)]->worker.get(); }
  ChunkPlan& TheChunk() { return *DownloadTestPeer::m_plan(*m_job).chunks[0]; }
  // Starts worker i and waits for its connection to be refused.
  void Fail(int i, ErrorCode overrideCode = ErrorCode::kNone) {
    CDownloadThread* worker = Worker(i);
    if (worker->State() == DownloadWorkerState::kWaiting) DownloadTestPeer::DispatchWaiting(*m_job, i);
    WaitFailed(worker);
    if (overrideCode != ErrorCode::kNone) {
      ErrorRecord& record = DownloadWorkerTestPeer::m_errorRecord(*worker);
      record.SetError(record.nServerNo, record.nFileNo, overrideCode, record.strDescription);
    }
  }
  static void WaitFailed(CDownloadThread* worker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (worker->State() != DownloadWorkerState::kFailed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(worker->State(), DownloadWorkerState::kFailed);
  }
  std::unique_ptr<CDownload> m_job = std::make_unique<CDownload>();
};

TEST_F(FailurePolicy, FirstFailureOrdersOneChecksumWorkerAtTheFailedOffset) {
  Prepare({"wem", "wem", "wem", "wem", "wem", "wem"});
  Fail(2);
  EXPECT_EQ(DownloadTestPeer::m_nRunning(*m_job).load(), 1u);
  EXPECT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 2));
  ASSERT_EQ(DownloadTestPeer::m_active(*m_job).size(), 6u);
  CDownloadThread* checksum = Worker(5);
  EXPECT_EQ(checksum->FileOffset(), Worker(2)->FileOffset());
  EXPECT_EQ(checksum->PieceIndex(), 0u);
  EXPECT_EQ(DownloadTestPeer::m_nChecksumCount(*m_job).load(), 1u);
  EXPECT_EQ(DownloadTestPeer::m_nRunning(*m_job).load(), 0u);  // the failed worker's slot is given back
  EXPECT_TRUE(TheChunk().bRecoveryStarted);
  EXPECT_EQ(TheChunk().nRebuildWorker, 2);
  EXPECT_EQ(TheChunk().nRebuildOrder, 3);
  EXPECT_FALSE(TheChunk().bSoftFailure);  // a refused connection to a wem server
  // Handled once only.
  EXPECT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 2));
  EXPECT_EQ(DownloadTestPeer::m_active(*m_job).size(), 6u);
}

TEST_F(FailurePolicy, LaterFailuresByWhatWasRecorded) {
  struct Case {
    const char* name;
    std::vector<std::string> types;
    ErrorCode firstCode;  // overrides the first failure's code; kNone keeps the refused connection
    bool keeps;         // the second failure leaves the download going
    bool redownload;    // the first piece is fetched again
  };
  const std::vector<Case> cases = {
      {"hard first failure, wem", {"wem", "wem", "wem", "wem", "wem", "wem"}, ErrorCode::kNone, false, false},
      {"slow first failure", {"wem", "wem", "wem", "wem", "wem", "wem"}, ErrorCode::kSlowTransfer, true, true},
      {"zor connection failure is soft", {"wem", "zor", "wem", "wem", "wem", "wem"}, ErrorCode::kNone, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_job = std::make_unique<CDownload>();
    Prepare(c.types);
    Fail(0, c.firstCode);  // piece 1
    ASSERT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 0));
    Fail(1);  // piece 2
    EXPECT_EQ(DownloadTestPeer::Data_Fail(*m_job, 1), c.keeps);
    EXPECT_EQ(Worker(0)->State() == DownloadWorkerState::kWaiting, c.redownload);
    EXPECT_EQ(DownloadTestPeer::Slot(*m_job, 0).redownloaded, c.redownload);
    if (c.redownload) {
      EXPECT_EQ(TheChunk().nRebuildWorker, 1);
      EXPECT_EQ(TheChunk().nRebuildOrder, 2);
    } else {
      EXPECT_TRUE(TheChunk().bUnavailable.load());
      EXPECT_EQ(TheChunk().nFailures, 1u);
    }
  }
}

TEST_F(FailurePolicy, FailedChecksumPieceHandsTheRebuildBackToASecondDownload) {
  Prepare({"wem", "wem", "wem", "wem", "wem", "wem"});
  Fail(0, ErrorCode::kSlowTransfer);  // a slow data piece: soft
  ASSERT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 0));
  Fail(5);  // the checksum piece is refused as well
  ASSERT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 5));
  // The data piece is fetched again and the checksum piece is no longer needed.
  EXPECT_EQ(Worker(0)->State(), DownloadWorkerState::kWaiting);
  EXPECT_EQ(DownloadTestPeer::m_nChecksumCount(*m_job).load(), 0u);
  EXPECT_TRUE(TheChunk().bChecksumReplaced);
  EXPECT_EQ(TheChunk().nRebuildWorker, 5);
  EXPECT_EQ(TheChunk().nRebuildOrder, 0);
  // A further failure finds the checksum worker recorded: it is never fetched again that way, so the
  // chunk fails at once instead of waiting for a piece that cannot come.
  Fail(1);
  EXPECT_FALSE(DownloadTestPeer::Data_Fail(*m_job, 1));
}

// A dak piece whose next server cannot be selected (over HTTP a wem server is no candidate) ends the
// download; the job keeps the selection's reason, so that the report of the end names it.
TEST_F(FailurePolicy, NextServerThatCannotStartLeavesItsReasonForTheEnd) {
  Prepare({"wem", "wem", "dak", "wem", "wem", "wem"}, 2);
  Fail(0);
  ASSERT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 0));  // the chunk's first failure: its checksum piece
  Fail(1);                                                // piece 2, on the dak server
  DownloadWorkerTestPeer::m_bHttpMode(*Worker(1)) = true;  // it has had its HTTP attempt
  EXPECT_FALSE(DownloadTestPeer::Data_Fail(*m_job, 1));
  EXPECT_EQ(m_job->ErrorCode(), ErrorCode::kServerSelect);
  EXPECT_NE(DownloadTestPeer::ErrorDescription(*m_job).find("서버 선택 실패"), std::string::npos) << DownloadTestPeer::ErrorDescription(*m_job);
}

TEST(DownloadGetters, SizeForServerTypeCountsSinceThePreviousCall) {
  CDownload job;
  DownloadTestPeer::m_nWemBytes(job) = 1000;
  EXPECT_EQ(job.SizeForServerType(1), 1000);
  EXPECT_EQ(job.SizeForServerType(1), 0);
  DownloadTestPeer::m_nWemBytes(job) += 24;
  EXPECT_EQ(job.SizeForServerType(1), 24);
  EXPECT_EQ(job.SizeForServerType(0), 0);
  EXPECT_EQ(job.SizeForServerType(3), 0);
  EXPECT_EQ(job.SizeForServerType(-1), 0);
}

TEST(DownloadGetters, TimeKeepsItsLastValueOutsideTheDownloadingState) {
  CDownload job;
  DownloadTestPeer::m_avgClock(job).Start(1);
  job.SetJobState(JobState::kDownloading);
  EXPECT_EQ(job.DownloadTime(), 0);
  DownloadTestPeer::m_nElapsed(job) = 7;
  job.SetJobState(JobState::kPaused);
  EXPECT_EQ(job.DownloadTime(), 7);
  job.SetJobState(JobState::kComplete);
  EXPECT_EQ(job.DownloadTime(), 7);
}

}  // namespace

TEST(FailureClass, SlowOrFailedByTheTransfersOutcome) {
  struct Case {
    TransferOutcome outcome;
    bool shared;
    bool slow;
  };
  const Case cases[] = {
      {TransferOutcome::kSlow, true, true},         {TransferOutcome::kSlow, false, true},
      {TransferOutcome::kStopped, true, true},      {TransferOutcome::kStopped, false, false},
      {TransferOutcome::kWriteFailed, true, true},  {TransferOutcome::kWriteFailed, false, false},
      {TransferOutcome::kStalled, true, false},     {TransferOutcome::kTooMuch, true, false},
      {TransferOutcome::kFailed, true, false},      {TransferOutcome::kOk, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CountsAsSlow(c.outcome, c.shared), c.slow) << static_cast<int>(c.outcome) << " " << c.shared;
}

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

// The scheduler carrying out the policy's answers on that chunk. The policy's choices are the rows of
// download_policy_test.cpp; these cases check what the scheduler does with them. A failure is given to a
// worker as the planner gives one to a piece it cannot fetch, so no thread runs and nothing waits.
class FailurePolicy : public ::testing::Test {
 protected:
  void Prepare(const std::vector<std::string>& types, int secondFor = -1) {
    m_job->SetDownloadData(Chunk(types, secondFor));
    DownloadTestPeer::m_nTotalCount(*m_job) = 5;
    DownloadTestPeer::m_nRunLimit(*m_job) = 4;
    DownloadTestPeer::PlanChunks(*m_job);
    DownloadTestPeer::AdoptAll(*m_job);
  }
  DownloadSlot& SlotAt(int i) { return *DownloadTestPeer::m_active(*m_job)[static_cast<size_t>(i)]; }
  CDownloadThread* Worker(int i) { return SlotAt(i).worker.get(); }
  ChunkPlan& TheChunk() { return *DownloadTestPeer::m_plan(*m_job).chunks[0]; }
  const ChunkMarks& Marks() { return DownloadTestPeer::m_policy(*m_job).Marks(0); }
  // Worker i, holding a running slot, fails on its piece with code; true when the download goes on.
  bool Fail(int i, ErrorCode code) {
    Worker(i)->BornFailed(1, code, "failed");
    SlotAt(i).slotHeld = true;
    ++DownloadTestPeer::m_nRunning(*m_job);
    return DownloadTestPeer::Data_Fail(*m_job, i);
  }
  std::unique_ptr<CDownload> m_job = std::make_unique<CDownload>();
};

TEST_F(FailurePolicy, FirstFailureOrdersOneChecksumWorkerAtTheFailedOffset) {
  Prepare({"wem", "wem", "wem", "wem", "wem", "wem"});
  EXPECT_TRUE(Fail(2, ErrorCode::kFtpDownload));
  ASSERT_EQ(DownloadTestPeer::m_active(*m_job).size(), 6u);
  CDownloadThread* checksum = Worker(5);
  EXPECT_EQ(checksum->FileOffset(), Worker(2)->FileOffset());
  EXPECT_EQ(checksum->PieceIndex(), 0u);
  // Its events name its position, and the scheduler's passes visit it.
  EXPECT_EQ(checksum->Position(), 5);
  EXPECT_EQ(DownloadTestPeer::m_tracked(*m_job).count(5), 1u);
  EXPECT_EQ(DownloadTestPeer::m_nChecksumCount(*m_job).load(), 1u);
  EXPECT_EQ(DownloadTestPeer::m_nRunning(*m_job).load(), 0u);  // the failed worker's slot is given back
  EXPECT_TRUE(Marks().bRecoveryStarted);
  EXPECT_EQ(Marks().rebuild, (RebuildTarget{2, 3}));
  EXPECT_FALSE(Marks().bSoftFailure);
  // Handled once only.
  EXPECT_TRUE(DownloadTestPeer::Data_Fail(*m_job, 2));
  EXPECT_EQ(DownloadTestPeer::m_active(*m_job).size(), 6u);
}

TEST_F(FailurePolicy, LaterFailureWithNothingLeftLosesTheChunk) {
  Prepare({"wem", "wem", "wem", "wem", "wem", "wem"});
  ASSERT_TRUE(Fail(0, ErrorCode::kFtpDownload));
  EXPECT_FALSE(Fail(1, ErrorCode::kFtpDownload));
  EXPECT_TRUE(TheChunk().bUnavailable.load());
  EXPECT_EQ(Marks().nFailures, 1u);
  EXPECT_EQ(DownloadTestPeer::m_nRunning(*m_job).load(), 0u);
}

// The second download of the recorded soft failure: that worker waits again and is visited again, and a
// received checksum piece's record, which the reconstruction thread reads, follows the rebuild to the new
// failure.
TEST_F(FailurePolicy, SecondDownloadMovesTheRebuildAndHandsItOver) {
  Prepare({"wem", "wem", "wem", "wem", "wem", "wem"});
  ASSERT_TRUE(Fail(0, ErrorCode::kSlowTransfer));
  auto record = std::make_unique<CheckSumJob>();
  record->nChunkIndex = 0;
  record->target = Marks().rebuild;
  CheckSumJob* received = record.get();
  DownloadTestPeer::m_sumJobs(*m_job).push_back(std::move(record));
  DownloadTestPeer::m_tracked(*m_job).clear();
  EXPECT_TRUE(Fail(1, ErrorCode::kFtpDownload));
  EXPECT_EQ(Worker(0)->State(), DownloadWorkerState::kWaiting);
  EXPECT_TRUE(SlotAt(0).redownloaded);
  EXPECT_EQ(DownloadTestPeer::m_tracked(*m_job).count(0), 1u);
  EXPECT_EQ(Marks().rebuild, (RebuildTarget{1, 2}));
  EXPECT_EQ(received->target, (RebuildTarget{1, 2}));
  EXPECT_EQ(DownloadTestPeer::m_nRunning(*m_job).load(), 0u);
}

TEST_F(FailurePolicy, FailedChecksumPieceHandsTheRebuildBackToASecondDownload) {
  Prepare({"wem", "wem", "wem", "wem", "wem", "wem"});
  ASSERT_TRUE(Fail(0, ErrorCode::kSlowTransfer));  // a slow data piece: soft
  ASSERT_TRUE(Fail(5, ErrorCode::kFtpDownload));   // the checksum piece fails as well
  // The data piece is fetched again and the checksum piece is no longer needed.
  EXPECT_EQ(Worker(0)->State(), DownloadWorkerState::kWaiting);
  EXPECT_EQ(DownloadTestPeer::m_nChecksumCount(*m_job).load(), 0u);
  EXPECT_TRUE(Marks().bChecksumReplaced);
  EXPECT_EQ(Marks().rebuild, (RebuildTarget{5, 0}));
  // A further failure finds the checksum worker recorded: it is never fetched again that way, so the
  // chunk fails at once instead of waiting for a piece that cannot come.
  EXPECT_FALSE(Fail(1, ErrorCode::kFtpDownload));
}

// A dak piece whose next server cannot be selected (over HTTP a wem server is no candidate) ends the
// download; the job keeps the selection's reason, so that the report of the end names it. The worker's
// connection to its dak server is really refused: the reason comes from the start on the next server.
TEST_F(FailurePolicy, NextServerThatCannotStartLeavesItsReasonForTheEnd) {
  Prepare({"wem", "wem", "dak", "wem", "wem", "wem"}, 2);
  ASSERT_TRUE(Fail(0, ErrorCode::kFtpDownload));  // the chunk's first failure: its checksum piece
  CDownloadThread* worker = Worker(1);            // piece 2, on the dak server
  DownloadTestPeer::DispatchWaiting(*m_job, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker->State() != DownloadWorkerState::kFailed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(worker->State(), DownloadWorkerState::kFailed);
  DownloadWorkerTestPeer::m_bHttpMode(*worker) = true;  // it has had its HTTP attempt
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

// The planner on descriptions built in memory: the chunk checks (missing pieces, placeholders, bad lists),
// offsets, the workers it makes and the completion count the scheduler waits for.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/download_plan.h"
#include "download/download_thread.h"
#include "unit/download/download_test_peer.h"

namespace {

// One listed piece. Order 0 is the checksum piece, orders from 1 up are data pieces in file order;
// size is in bytes.
struct PieceSpec {
  int32_t order;
  int64_t size;
};

// Gives a well-formed hash of 32 hex digits, padded with zeros: HashOf(9) is thirty zeros followed
// by "0a". The buffer of 40 holds the digits and the terminator. Adding 1 keeps n = 0 from giving
// an all-zero hash.
std::string HashOf(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", n + 1);
  return text;
}

// Chunks of the listed pieces; a chunk's size is that of its listed pieces plus the unlisted bytes given for it
// (the size of a piece the server left out of the list).
std::unique_ptr<DownloadFileInfo> Describe(const std::vector<std::vector<PieceSpec>>& chunks,
                                           const std::vector<int64_t>& unlisted = {}) {
  auto info = std::make_unique<DownloadFileInfo>();
  info->nFileNo = 7;
  // Runs on across the chunks, so piece numbers start at 1 and are unique in the whole file, and
  // so are the piece hashes made from them.
  int next = 0;
  for (const auto& pieces : chunks) {
    auto chunk = std::make_unique<ChunkInfo>();
    chunk->nOrder = static_cast<int32_t>(info->chunks.size() + 1);
    // The offset of 1000 keeps chunk hashes apart from piece hashes in these small descriptions:
    // chunk 0 uses 1000, and a chunk that follows six pieces uses 1006.
    chunk->sHash = HashOf(1000 + next);
    int64_t total = 0;
    for (const PieceSpec& spec : pieces) {
      auto piece = std::make_unique<RaidInfo>();
      piece->nNo = ++next;
      piece->nOrder = spec.order;
      piece->nSize = spec.size;
      piece->sHash = HashOf(next);
      total += spec.size;
      chunk->pieces.push_back(std::move(piece));
    }
    const size_t index = info->chunks.size();
    // Chunks past the end of the unlisted vector get no extra bytes. Five listed pieces of 10 with
    // 10 unlisted bytes make a chunk of 60, which is how a test tells the planner the size of the
    // piece left out. The file size below sums these totals, so checksum pieces count in it too.
    chunk->nSize = total + (index < unlisted.size() ? unlisted[index] : 0);
    info->nSize += chunk->nSize;
    info->chunks.push_back(std::move(chunk));
  }
  return info;
}

// Runs InspectChunk on orders, sizes and a chunk size alone, without a job. A missing piece is
// found by the gap in the orders, and its size is what the listed sizes leave of the chunk.
TEST(ChunkInspection, Table) {
  using V = ChunkLayout::Verdict;
  // The orders and sizes are parallel lists. The columns after the verdict are compared only as
  // far as the verdict gives them meaning, so in a kBadList row they are mere fillers.
  struct Case {
    const char* name;
    std::vector<int32_t> orders;
    std::vector<uint64_t> sizes;
    uint64_t chunkSize;
    V verdict;
    int32_t missing;
    int32_t missingOrder;
    uint64_t missingSize;
    bool noChecksum;
  };
  // The missing size comes from a subtraction. In "data gap" it is 60 - 50 = 10 for order 3; in
  // "last data missing" it is 54 - 50 = 4, as the last piece may be short. The same sum rejects a
  // rest of 70 - 50 = 20, larger than the checksum piece of 10, and a rest of 50 - 50 = 0. In
  // "sizes that wrap around" a plain 64-bit sum would come to 28 and seem to fit into 60, so the
  // overflow itself has to be noticed.
  const std::vector<Case> cases = {
      {"full", {0, 1, 2, 3, 4, 5}, {10, 10, 10, 10, 10, 10}, 60, V::kOk, 0, -1, 0, false},
      {"checksum last", {1, 2, 3, 4, 5, 0}, {10, 10, 10, 10, 10, 10}, 60, V::kOk, 0, -1, 0, false},
      {"data gap", {0, 1, 2, 4, 5}, {10, 10, 10, 10, 10}, 60, V::kOk, 1, 3, 10, false},
      {"last data missing", {0, 1, 2, 3, 4}, {10, 10, 10, 10, 10}, 54, V::kOk, 1, 5, 4, false},
      {"checksum missing", {1, 2, 3, 4, 5}, {10, 10, 10, 10, 10}, 60, V::kOk, 1, 0, 10, true},
      {"single piece pair", {0, 1}, {8, 8}, 16, V::kOk, 0, -1, 0, false},
      {"single data alone", {1}, {8}, 16, V::kOk, 1, 0, 8, true},
      {"single checksum alone", {0}, {8}, 16, V::kOk, 1, 1, 8, false},
      {"two missing", {0, 1, 2, 3}, {10, 10, 10, 10}, 60, V::kTooManyMissing, 2, -1, 0, false},
      {"second gap", {0, 1, 3, 5}, {10, 10, 10, 10}, 60, V::kTooManyMissing, 2, -1, 0, false},
      {"descending", {0, 2, 1, 3, 4, 5}, {10, 10, 10, 10, 10, 10}, 60, V::kBadList, 0, -1, 0, false},
      {"gap then repeat", {0, 1, 3, 3, 4}, {10, 10, 10, 10, 10}, 60, V::kBadList, 0, -1, 0, false},
      {"order beyond the chunk", {0, 1, 2, 3, 4, 6}, {10, 10, 10, 10, 10, 10}, 60, V::kBadList, 0, -1, 0, false},
      {"two checksum pieces", {0, 0, 1, 2, 3}, {10, 10, 10, 10, 10}, 60, V::kBadList, 0, -1, 0, false},
      {"more pieces than a chunk holds", {0, 1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1, 1}, 7, V::kBadList, 0, -1, 0,
       false},
      {"pair with a wrong order", {1, 2}, {8, 8}, 16, V::kBadList, 0, -1, 0, false},
      {"missing piece larger than the checksum", {0, 1, 2, 4, 5}, {10, 10, 10, 10, 10}, 70, V::kBadList, 0, -1,
       0, false},
      {"missing piece of no size", {0, 1, 2, 4, 5}, {10, 10, 10, 10, 10}, 50, V::kBadList, 0, -1, 0, false},
      {"empty chunk", {}, {}, 0, V::kOk, 0, 0, 0, true},
      {"listed sizes beyond the chunk", {0, 1, 2, 3, 4, 5}, {10, 10, 10, 10, 10, 11}, 60, V::kBadList, 0, -1, 0,
       false},
      {"sizes that wrap around", {0, 1, 2, 3, 4, 5}, {10, 10, UINT64_MAX - 5, UINT64_MAX - 5, 10, 10}, 60,
       V::kBadList, 0, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkLayout layout = InspectChunk(c.orders, c.sizes, c.chunkSize);
    EXPECT_EQ(layout.verdict, c.verdict);
    if (c.verdict == V::kBadList) continue;
    EXPECT_EQ(layout.nMissing, c.missing);
    // With more than one piece missing just the count is checked: neither an order nor a size
    // could be told for a single piece.
    if (c.verdict != V::kOk) continue;
    EXPECT_EQ(layout.nMissingOrder, c.missingOrder);
    // The missing size has a meaning only when exactly one piece is missing.
    if (c.missing == 1) {
      EXPECT_EQ(layout.nMissingSize, c.missingSize);
    }
    EXPECT_EQ(layout.bNoChecksum, c.noChecksum);
  }
}

// The name is the hash in lower case, an underscore and the size, with "_c" added for order 0. The
// same PiecePlan takes every variant in turn, so Take must overwrite what the previous call left,
// the validity flag included.
TEST(PieceNames, HashSizeAndChecksumMark) {
  RaidInfo data;
  data.nOrder = 3;
  data.nSize = 1024;
  data.sHash = "ABCDEF0123456789abcdef0123456789";
  PiecePlan piece;
  piece.Take(data);
  EXPECT_EQ(piece.FileName(), "abcdef0123456789abcdef0123456789_1024");
  data.nOrder = 0;
  piece.Take(data);
  EXPECT_EQ(piece.FileName(), "abcdef0123456789abcdef0123456789_1024_c");
  // A hash that is not 32 hex digits never names a file.
  for (const char* hash : {"../../x", "", "abcdef0123456789abcdef012345678", "abcdef0123456789abcdef012345678/",
                           "abcdef0123456789abcdef0123456789a"}) {
    // The bad hashes are a relative path, an empty text, 31 digits, 31 digits with a slash that
    // brings the length to 32, and 33 digits. Neither a length check nor a digit check alone would
    // refuse them all.
    data.sHash = hash;
    piece.Take(data);
    EXPECT_FALSE(piece.bHashValid) << hash;
    EXPECT_EQ(piece.FileName(), "") << hash;
  }
}

// The planner of a job whose description has the given chunks; the job is never started.
struct PlannedJob {
  // The order matters: the description goes in first, then the count the job starts with, and
  // PlanChunks runs last because it may raise that count.
  PlannedJob(const std::vector<std::vector<PieceSpec>>& chunks, uint32_t total,
             const std::vector<int64_t>& unlisted = {}) {
    job.SetDownloadData(Describe(chunks, unlisted));
    DownloadTestPeer::m_nTotalCount(job) = total;
    DownloadTestPeer::PlanChunks(job);
  }
  // The pointers are borrowed from the job's pending list, which owns the workers. They are valid
  // only while the job lives and the list keeps them.
  std::vector<CDownloadThread*> Workers() {
    std::vector<CDownloadThread*> workers;
    for (auto& worker : DownloadTestPeer::m_pending(job)) workers.push_back(worker.get());
    return workers;
  }
  CDownload job;
};

TEST(Planner, OffsetsAndWorkersOfFullChunks) {
  // Twelve pieces give ten workers, as the checksum piece of a chunk gets none and takes no room
  // in the file. Chunk 0 therefore covers 0 to 50 although its size is 60, and chunk 1 starts at
  // 50 and goes on in steps of 7.
  PlannedJob planned({{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}},
                      {{0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 5}}},
                     10);
  const auto workers = planned.Workers();
  ASSERT_EQ(workers.size(), 10u);
  const uint64_t offsets[] = {0, 10, 20, 30, 40, 50, 57, 64, 71, 78};
  for (size_t w = 0; w < workers.size(); ++w) {
    EXPECT_EQ(workers[w]->FileOffset(), offsets[w]) << w;
    EXPECT_EQ(workers[w]->State(), DownloadWorkerState::kWaiting);
  }
  // The plan offset ends behind the last data byte: 50 for chunk 0, then 4 * 7 + 5 = 33 for chunk
  // 1.
  EXPECT_EQ(DownloadTestPeer::m_nPlanOffset(planned.job).load(), 83u);
  EXPECT_EQ(DownloadTestPeer::m_plan(planned.job).chunks[1]->nFileOffset, 50u);
  EXPECT_EQ(DownloadTestPeer::m_nTotalCount(planned.job).load(), 10u);
}

// In every row the final count equals the number of workers. If it stayed below, the scheduler
// would wait for fewer pieces than were planned.
TEST(Planner, PlaceholdersAndTheCountTheSchedulerWaitsFor) {
  // countedAtStart is the count before planning and total the one after it. A chunk with five
  // listed pieces starts at 4 and must end at 5, whether a data piece or the checksum is the
  // missing one. A chunk with one listed piece starts at 1 and stays there.
  struct Case {
    const char* name;
    std::vector<std::vector<PieceSpec>> chunks;
    uint32_t countedAtStart;
    uint32_t total;
    size_t workers;
    // Counts workers, not pieces: the missing order 3 is worker 2, since the checksum piece has no
    // worker. For the checksum piece alone, the missing data piece is worker 0. A missing checksum
    // makes no failed worker, so those rows hold -1.
    int bornFailed;  // index of the worker born failed, or -1
    bool noChecksum;
  };
  const std::vector<Case> cases = {
      {"data piece missing", {{{0, 10}, {1, 10}, {2, 10}, {4, 10}, {5, 10}}}, 4, 5, 5, 2, false},
      {"checksum missing", {{{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}}}, 4, 5, 5, -1, true},
      {"one data piece alone", {{{1, 10}}}, 1, 1, 1, -1, true},
      {"one checksum piece alone", {{{0, 10}}}, 1, 1, 1, 0, false},
      {"single piece chunk among others", {{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}}, {{1, 4}}}, 6, 6,
       6, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first chunk of each row gets 10 unlisted bytes, the second none, so a missing piece in
    // chunk 0 has a size of 10.
    PlannedJob planned(c.chunks, c.countedAtStart, {10, 0});
    const auto workers = planned.Workers();
    ASSERT_EQ(workers.size(), c.workers);
    EXPECT_EQ(DownloadTestPeer::m_nTotalCount(planned.job).load(), c.total);
    for (size_t w = 0; w < workers.size(); ++w) {
      const bool born = static_cast<int>(w) == c.bornFailed;
      EXPECT_EQ(workers[w]->State(), born ? DownloadWorkerState::kFailed : DownloadWorkerState::kWaiting) << w;
      // A placeholder has nothing to download. Its worker is therefore failed from the start and
      // carries the error that marks a missing piece, while its neighbours wait as usual.
      if (born) {
        EXPECT_EQ(workers[w]->Error().Code(), ErrorCode::kFtpDownload);
        EXPECT_EQ(workers[w]->Error().strDescription, "레이드 없음");
        EXPECT_EQ(workers[w]->Error().kind, ErrorKind::kMissingPiece);
        ASSERT_NE(workers[w]->Piece(), nullptr);
        EXPECT_TRUE(workers[w]->Piece()->bPlaceholder);
      }
    }
    EXPECT_EQ(DownloadTestPeer::m_plan(planned.job).chunks[0]->bNoChecksum, c.noChecksum);
    // Sorted by order: the placeholder sits in its place.
    const auto& pieces = DownloadTestPeer::m_plan(planned.job).chunks[0]->pieces;
    // Strictly ascending orders also rule out that a placeholder repeats the order of a listed
    // piece.
    for (size_t j = 1; j < pieces.size(); ++j) EXPECT_LT(pieces[j - 1]->nOrder, pieces[j]->nOrder);
  }
  // The placeholder of a data piece holds the rest of the chunk and its range of the file.
  PlannedJob planned({{{0, 10}, {1, 10}, {2, 10}, {4, 10}, {5, 10}}}, 4, {10});
  const auto workers = planned.Workers();
  // Worker 2 stands for order 3: its size is 60 - 50 = 10 and its offset 20, behind orders 1 and
  // 2. The next worker starts at 30, so the gap keeps its room in the file and later pieces are
  // not shifted.
  EXPECT_EQ(workers[2]->Piece()->nOrder, 3);
  EXPECT_EQ(workers[2]->Piece()->nSize, 10u);
  EXPECT_EQ(workers[2]->FileOffset(), 20u);
  EXPECT_EQ(workers[3]->FileOffset(), 30u);
}

// PlanChunks stops at the first bad chunk and leaves the job's state alone; EndOnPlanFailure then
// turns the recorded failure into the failed state.
TEST(Planner, BadListsFailTheJobWithCode19AndStop) {
  const std::vector<std::vector<std::vector<PieceSpec>>> lists = {
      {{{0, 10}, {1, 10}, {2, 10}, {3, 10}}},                               // two missing
      {{{0, 10}, {1, 10}, {3, 10}, {5, 10}}},                               // two gaps
      {{{0, 10}, {2, 10}, {1, 10}, {3, 10}, {4, 10}, {5, 10}}},             // not ascending
      {{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}},  // too many pieces
  };
  // A chunk whose data would pass the end of the file.
  {
    auto info = Describe({{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}}, {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}}});
    // Describe made this 48, the sum of both chunks. With 30, the data of chunk 0 ends at 20 and
    // fits, but that of chunk 1 would end at 40, so just the five workers of chunk 0 are made.
    info->nSize = 30;
    CDownload job;
    job.SetDownloadData(std::move(info));
    DownloadTestPeer::m_nTotalCount(job) = 10;
    DownloadTestPeer::PlanChunks(job);
    EXPECT_EQ(DownloadTestPeer::m_pending(job).size(), 5u);
    DownloadTestPeer::EndOnPlanFailure(job);
    EXPECT_EQ(job.GetJobState(), JobState::kFailed);
  }
  for (size_t l = 0; l < lists.size(); ++l) {
    SCOPED_TRACE(l);
    // Chunk 0 is fine, chunk 1 is bad: the workers of chunk 0 stay, none of chunk 1 is made.
    std::vector<std::vector<PieceSpec>> chunks = {{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 4}}};
    // Each entry of lists holds a single chunk, so the job always has two: the good one and the
    // bad one behind it.
    chunks.insert(chunks.end(), lists[l].begin(), lists[l].end());
    PlannedJob planned(chunks, 9);
    EXPECT_EQ(planned.Workers().size(), 5u);
    // The planner only hands its failure over: the scheduler's thread ends the job.
    EXPECT_NE(planned.job.GetJobState(), JobState::kFailed);
    EXPECT_FALSE(DownloadTestPeer::m_bStop(planned.job).load());
    EXPECT_FALSE(DownloadTestPeer::m_bSchedulerDone(planned.job).load());
    // Called here by hand in place of the scheduler's thread, as the job is never started. It sets
    // the stop and done flags as well as the state.
    DownloadTestPeer::EndOnPlanFailure(planned.job);
    EXPECT_EQ(planned.job.GetJobState(), JobState::kFailed);
    EXPECT_TRUE(DownloadTestPeer::m_bStop(planned.job).load());
    EXPECT_TRUE(DownloadTestPeer::m_bSchedulerDone(planned.job).load());
    EXPECT_EQ(planned.job.ErrorCode(), ErrorCode::kNone);  // sent and cleared by the failure report
  }
}

TEST(Planner, UnusableHashIsLostLikeAMissingPiece) {
  auto info = Describe({{{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}}});
  // Index 2 is order 2, because the checksum piece sits at index 0. Its worker is the second one,
  // hence the step of 1 further down.
  info->chunks[0]->pieces[2]->sHash = "../../x";
  CDownload job;
  job.SetDownloadData(std::move(info));
  DownloadTestPeer::m_nTotalCount(job) = 5;
  DownloadTestPeer::PlanChunks(job);
  ASSERT_EQ(DownloadTestPeer::m_pending(job).size(), 5u);
  auto it = DownloadTestPeer::m_pending(job).begin();
  std::advance(it, 1);
  EXPECT_EQ((*it)->State(), DownloadWorkerState::kFailed);
  // The error differs from that of a piece missing in the list: the piece is listed, but its hash
  // can't name a file. The empty file name below shows that no part of the bad text gets into a
  // path.
  EXPECT_EQ((*it)->Error().Code(), ErrorCode::kNoHash);
  EXPECT_EQ((*it)->PieceFileName(), "");
}

}  // namespace

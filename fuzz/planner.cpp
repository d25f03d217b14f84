// The piece planner on a description built from the input (no I/O): the piece lists, placeholders, orders,
// offsets and counts. Checked after planning:
//   - a chunk list the geometry refuses fails the job (state 6, stopped, scheduler released) and no worker of
//     that chunk or a later one is made;
//   - every planned chunk holds each order 0 .. E-1 exactly once, and one worker per data piece, none for the
//     checksum piece;
//   - the workers' ranges of the target file follow each other without gap, overlap or wrap-around from the
//     first planned byte, together cover the data pieces of the planned chunks, and end within the file;
//   - a placeholder for a data piece has a size that the checksum piece can rebuild;
//   - the count the scheduler waits for equals the completions the workers can bring.
// A chunk whose data would pass the file's size counts as refused like a bad list. Run with
// FUZZ_PLANNER_DUMP=1 it prints each input's description.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "download/download.h"
#include "download/download_thread.h"
#include "fuzz_check.h"
#include "unit/download/download_test_peer.h"

namespace {

constexpr const char* kGoodHash = "0123456789abcdef0123456789ABCDEF";

std::unique_ptr<DownloadFileInfo> Describe(FuzzedDataProvider& in) {
  auto info = std::make_unique<DownloadFileInfo>();
  info->nFileNo = 1;
  const int chunkCount = in.ConsumeIntegralInRange<int>(0, 6);
  for (int c = 0; c < chunkCount; ++c) {
    auto chunk = std::make_unique<ChunkInfo>();
    chunk->nNo = c + 1;
    chunk->nOrder = c + 1;
    chunk->sHash = kGoodHash;
    // Small sizes mostly, any 64-bit value sometimes.
    const bool wide = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    auto size = [&] { return wide ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(0, 64); };
    const int listed = in.ConsumeIntegralInRange<int>(0, 7);
    int64_t listedBytes = 0;
    for (int p = 0; p < listed; ++p) {
      auto piece = std::make_unique<RaidInfo>();
      piece->nNo = c * 10 + p + 1;
      piece->nOrder = in.ConsumeIntegralInRange<int32_t>(-1, 6);
      piece->nSize = size();
      piece->sHash = in.ConsumeIntegralInRange<int>(0, 5) == 0 ? "../../x" : kGoodHash;
      listedBytes += piece->nSize > 0 && piece->nSize < (int64_t{1} << 40) ? piece->nSize : 0;
      chunk->pieces.push_back(std::move(piece));
    }
    chunk->nSize = in.ConsumeBool() ? static_cast<int64_t>(static_cast<uint64_t>(listedBytes) + static_cast<uint64_t>(size()))
                                     : size();
    info->chunks.push_back(std::move(chunk));
  }
  // The file's size: the chunks' sizes together (saturated), or any value.
  uint64_t total = 0;
  for (const auto& chunk : info->chunks) {
    const uint64_t add = chunk->nSize > 0 ? static_cast<uint64_t>(chunk->nSize) : 0;
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  info->nSize = in.ConsumeBool() ? static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX)) : in.ConsumeIntegral<int64_t>();
  return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  CDownload job;
  job.SetDownloadData(Describe(in));
  const size_t chunkCount = DownloadTestPeer::m_plan(job).chunks.size();
  // Chunks a resume found complete are skipped by the planner; its offsets start after their data.
  const size_t wantFirst = chunkCount == 0 ? 0 : in.ConsumeIntegralInRange<size_t>(0, chunkCount - 1);
  // Those chunks were found in a local file, so their data fits the file's size.
  const uint64_t fileSize = DownloadTestPeer::m_pFileInfo(job)->nSize > 0 ? static_cast<uint64_t>(DownloadTestPeer::m_pFileInfo(job)->nSize) : 0;
  uint64_t skipped = 0;
  size_t first = 0;
  for (; first < wantFirst; ++first) {
    const uint64_t data = DownloadTestPeer::m_plan(job).chunks[first]->DataSize();
    if (data > fileSize - skipped) break;
    skipped += data;
  }

  // What the start counts before planning: n - 1 completions for a chunk of n > 1 listed pieces, n otherwise.
  uint32_t total = 0;
  for (size_t c = first; c < chunkCount; ++c) {
    const size_t listed = DownloadTestPeer::m_plan(job).chunks[c]->ListedCount();
    total += static_cast<uint32_t>(listed <= 1 ? listed : listed - 1);
  }
  DownloadTestPeer::m_nTotalCount(job) = total;
  DownloadTestPeer::m_nFirstCountChunk(job) = static_cast<uint32_t>(first);
  DownloadTestPeer::m_nFirstPlanChunk(job) = static_cast<uint32_t>(first);
  DownloadTestPeer::m_nPlanOffset(job) = skipped;

  // Which chunk is refused, if any: the geometry refuses its list, or its data (the listed data pieces and a
  // missing data piece) would pass the file's size.
  size_t refused = chunkCount;
  uint64_t end = skipped;
  for (size_t c = first; c < chunkCount && refused == chunkCount; ++c) {
    std::vector<int32_t> orders;
    std::vector<uint64_t> sizes;
    unsigned __int128 data = 0;
    for (const auto& piece : DownloadTestPeer::m_plan(job).chunks[c]->pieces) {
      orders.push_back(piece->nOrder);
      sizes.push_back(piece->nSize);
      if (piece->nOrder != 0) data += piece->nSize;
    }
    const ChunkLayout layout = InspectChunk(orders, sizes, DownloadTestPeer::m_plan(job).chunks[c]->nSize);
    if (layout.nMissing == 1 && layout.nMissingOrder > 0) data += layout.nMissingSize;
    if (layout.verdict != ChunkLayout::Verdict::kOk || end + data > fileSize) {
      refused = c;
    } else {
      end += static_cast<uint64_t>(data);
    }
  }

  // FUZZ_PLANNER_DUMP=1 prints the description of an input (for reproducing a finding by hand).
  if (std::getenv("FUZZ_PLANNER_DUMP") != nullptr) {
    std::fprintf(stderr, "first chunk to plan: %zu\n", first);
    for (const auto& chunk : DownloadTestPeer::m_plan(job).chunks) {
      std::fprintf(stderr, "chunk %d size %llu:", chunk->nOrder, static_cast<unsigned long long>(chunk->nSize));
      for (const auto& piece : chunk->pieces)
        std::fprintf(stderr, " [order %d size %llu%s]", piece->nOrder, static_cast<unsigned long long>(piece->nSize),
                     piece->bHashValid ? "" : " bad hash");
      std::fprintf(stderr, "\n");
    }
  }
  DownloadTestPeer::PlanChunks(job);
  // The scheduler's step that ends a job whose plan failed (nothing otherwise).
  DownloadTestPeer::EndOnPlanFailure(job);

  const bool failed = refused < chunkCount;
  FUZZ_CHECK(failed == (job.GetJobState() == JobState::kFailed));
  if (failed) {
    FUZZ_CHECK(DownloadTestPeer::m_bStop(job).load());
    FUZZ_CHECK(DownloadTestPeer::m_bSchedulerDone(job).load());
  }
  const size_t planned = failed ? refused : chunkCount;

  std::vector<CDownloadThread*> workers;
  for (const auto& worker : DownloadTestPeer::m_pending(job)) workers.push_back(worker.get());
  size_t w = 0;
  uint64_t offset = skipped;
  uint32_t dataPieces = 0;
  for (size_t c = first; c < planned; ++c) {
    const ChunkPlan& chunk = *DownloadTestPeer::m_plan(job).chunks[c];
    const int32_t expected = ExpectedPieceCount(chunk.ListedCount());
    FUZZ_CHECK(chunk.pieces.size() == static_cast<size_t>(expected));
    const PiecePlan* checksum = chunk.ChecksumPiece();
    FUZZ_CHECK(expected == 0 || checksum != nullptr);
    FUZZ_CHECK(chunk.nFileOffset == offset);
    for (size_t j = 0; j < chunk.pieces.size(); ++j) {
      const PiecePlan& piece = *chunk.pieces[j];
      FUZZ_CHECK(piece.nOrder == static_cast<int32_t>(j));
      if (piece.IsChecksum()) continue;
      if (piece.bPlaceholder) {
        FUZZ_CHECK(piece.nSize > 0 && piece.nSize <= checksum->nSize);
        FUZZ_CHECK(piece.bUnavailable.load());
      }
      FUZZ_CHECK(w < workers.size());
      const CDownloadThread& worker = *workers[w++];
      FUZZ_CHECK(worker.ChunkIndex() == c && worker.PieceIndex() == j);
      FUZZ_CHECK(worker.FileOffset() == offset);
      FUZZ_CHECK(offset + piece.nSize >= offset);  // no range wraps around the end of the file
      offset += piece.nSize;
      ++dataPieces;
    }
  }
  FUZZ_CHECK(w == workers.size());
  if (!failed) FUZZ_CHECK(DownloadTestPeer::m_nTotalCount(job).load() == dataPieces);
  uint64_t dataBytes = skipped;
  for (size_t c = first; c < planned; ++c) dataBytes += DownloadTestPeer::m_plan(job).chunks[c]->DataSize();
  FUZZ_CHECK(offset == dataBytes);
  FUZZ_CHECK(offset <= fileSize);  // no planned range passes the end of the file
  return 0;
}

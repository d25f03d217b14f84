// The download engine's own bookkeeping of a file, kept apart from the parsed description (which stays
// read-only): per chunk and per piece the marks, counters and rebuild records the scheduler, the workers and
// the reconstruction thread share. A placeholder for a piece the server did not list lives only here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/download_file_info.h"

// One piece of a chunk as the engine sees it.
struct PiecePlan {
  PiecePlan() = default;
  PiecePlan(const PiecePlan&) = delete;
  PiecePlan& operator=(const PiecePlan&) = delete;

  // Fills the parsed values from a listed piece.
  void Take(const RaidInfo& info);
  // "<hash>_<size>" for a data piece, "<hash>_<size>_c" for the checksum piece; empty for a piece whose hash
  // is unusable (it never names a file or a remote path).
  std::string FileName() const;
  bool IsChecksum() const { return nOrder == 0; }
  // The piece can be fetched: listed, with a usable hash and size.
  bool Usable() const { return !bPlaceholder && bHashValid; }

  const RaidInfo* pInfo = nullptr;  // the listed record; null for a placeholder
  int64_t nRaidNo = 0;
  int32_t nOrder = -1;
  uint64_t nSize = 0;
  std::string sHash;        // lowercase when valid
  bool bHashValid = false;  // exactly 32 hexadecimal digits and a size that is not negative
  bool bPlaceholder = false;
  // Servers of the listed piece; empty for a placeholder or an unusable piece.
  const std::vector<std::unique_ptr<ServerInfo>>* pServers = nullptr;

  std::atomic<uint64_t> nReceived{0};  // bytes received so far
  std::mutex csLock;                   // guards bUnavailable
  std::atomic<bool> bUnavailable{false};
  std::atomic<bool> bDone{false};
};

// One chunk as the engine sees it.
struct ChunkPlan {
  ChunkPlan() = default;
  ChunkPlan(const ChunkPlan&) = delete;
  ChunkPlan& operator=(const ChunkPlan&) = delete;

  // Number of listed pieces.
  size_t ListedCount() const { return pInfo != nullptr ? pInfo->pieces.size() : 0; }
  // Sum of the sizes of the data pieces in the list (placeholders included once completed by the planner).
  uint64_t DataSize() const;
  // The checksum piece (first entry of order 0), or null.
  PiecePlan* ChecksumPiece() const;

  const ChunkInfo* pInfo = nullptr;
  int32_t nOrder = 0;  // the chunk's order number
  uint64_t nSize = 0;  // all pieces, the checksum piece included
  std::string sHash;   // chunk hash (MD5 of its data pieces in order), lowercase when valid
  bool bHashValid = false;
  std::vector<std::unique_ptr<PiecePlan>> pieces;  // reply order until the planner sorts them

  std::mutex csLock;  // guards bUnavailable
  std::atomic<bool> bUnavailable{false};
  std::atomic<uint32_t> nCompletedPieces{0};
  bool bPlanned = false;
  std::atomic<bool> bComplete{false};
  bool bNoChecksum = false;
  uint64_t nFileOffset = 0;
  // The recovery marks (the recorded rebuild, the failures, the slow measurements) are the download policy's.
};

// The piece a chunk's checksum piece rebuilds: its order and its worker's position in the job's list (-1
// while none is recorded).
struct RebuildTarget {
  bool operator==(const RebuildTarget& other) const = default;

  int32_t nWorker = -1;
  int32_t nOrder = -1;
};

// A received checksum piece waiting to be used for a rebuild. Made by the scheduler and read by the
// reconstruction thread under the job's state lock; the target follows the scheduler's policy until the
// rebuild takes it.
struct CheckSumJob {
  std::string path;
  uint64_t nFileOffset = 0;
  uint64_t nSize = 0;
  int32_t nOrder = 0;
  bool bDone = false;
  uint32_t nChunkIndex = 0;
  int32_t nWorkerIndex = -1;
  RebuildTarget target;
};

// The engine's plan of a whole file, built from the description when the job takes it.
struct DownloadPlan {
  void Build(const DownloadFileInfo& info);

  std::vector<std::unique_ptr<ChunkPlan>> chunks;
  std::atomic<uint64_t> nCompletedData{0};  // data bytes complete in the target file
};

// True for exactly 32 hexadecimal digits (either case).
bool IsPieceHash(const std::string& text);
// Lowercase copy of a hex text.
std::string LowerHex(const std::string& text);

// Result of checking one chunk's piece list against the expected geometry (no I/O).
struct ChunkLayout {
  enum class Verdict { kOk, kTooManyMissing, kBadList };
  Verdict verdict = Verdict::kOk;
  int32_t nExpected = 0;      // pieces the chunk should list
  int32_t nMissing = 0;       // expected pieces the list lacks, never below 0
  int32_t nMissingOrder = -1; // order of the piece to supply (or -1)
  uint64_t nMissingSize = 0;  // its size (the chunk size less the listed sizes)
  bool bNoChecksum = false;
};
// How much of the file the description's chunks cover: the data bytes they list, and whether every chunk's
// list is complete enough to know its data (each checked as InspectChunk does, a missing data piece counted
// with its size).
struct PlanCoverage {
  uint64_t nListed = 0;  // data bytes of the listed pieces (saturated at the largest value)
  uint64_t nData = 0;    // with the one missing data piece of each chunk that lacks one
  bool bKnown = true;    // false when a chunk's list cannot be laid out (the planner fails it)
};
PlanCoverage CoverageOf(const DownloadPlan& plan);
// Expected piece count for a listed count n.
int32_t ExpectedPieceCount(size_t listed);
// Checks a chunk's listed pieces (orders and sizes in reply order) against the geometry: how many are
// missing, which order and size the one missing piece has, whether the checksum piece is absent. A list
// whose data orders are not ascending, that shows more than one gap, lists more pieces than expected, whose
// listed sizes exceed the chunk's size, or whose missing data piece would not fit the checksum piece is
// kBadList; two or more missing
// pieces kTooManyMissing.
ChunkLayout InspectChunk(const std::vector<int32_t>& orders, const std::vector<uint64_t>& sizes,
                         uint64_t chunkSize);

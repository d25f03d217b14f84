#include "download/download_plan.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

bool IsPieceHash(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string LowerHex(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

void PiecePlan::Take(const RaidInfo& info) {
  pInfo = &info;
  nRaidNo = info.nNo;
  nOrder = info.nOrder;
  nSize = info.nSize > 0 ? static_cast<uint64_t>(info.nSize) : 0;
  bHashValid = IsPieceHash(info.sHash) && info.nSize >= 0;
  sHash = bHashValid ? LowerHex(info.sHash) : std::string();
  pServers = &info.servers;
}

std::string PiecePlan::FileName() const {
  if (!bHashValid) return std::string();
  char text[96];
  std::snprintf(text, sizeof text, "%s_%" PRIu64 "%s", sHash.c_str(), nSize, nOrder == 0 ? "_c" : "");
  return text;
}

uint64_t ChunkPlan::DataSize() const {
  uint64_t total = 0;
  for (const auto& piece : pieces)
    if (piece->nOrder != 0) total += piece->nSize;
  return total;
}

PiecePlan* ChunkPlan::ChecksumPiece() const {
  for (const auto& piece : pieces)
    if (piece->nOrder == 0) return piece.get();
  return nullptr;
}

void DownloadPlan::Build(const DownloadFileInfo& info) {
  chunks.clear();
  nCompletedData = 0;
  for (const auto& chunkInfo : info.chunks) {
    auto chunk = std::make_unique<ChunkPlan>();
    chunk->pInfo = chunkInfo.get();
    chunk->nOrder = chunkInfo->nOrder;
    chunk->nSize = chunkInfo->nSize > 0 ? static_cast<uint64_t>(chunkInfo->nSize) : 0;
    chunk->bHashValid = IsPieceHash(chunkInfo->sHash);
    chunk->sHash = chunk->bHashValid ? LowerHex(chunkInfo->sHash) : std::string();
    for (const auto& pieceInfo : chunkInfo->pieces) {
      auto piece = std::make_unique<PiecePlan>();
      piece->Take(*pieceInfo);
      chunk->pieces.push_back(std::move(piece));
    }
    chunks.push_back(std::move(chunk));
  }
}

PlanCoverage CoverageOf(const DownloadPlan& plan) {
  constexpr uint64_t kMost = ~uint64_t{0};
  const auto add = [kMost](uint64_t& total, uint64_t bytes) { total = bytes > kMost - total ? kMost : total + bytes; };
  PlanCoverage coverage;
  for (const auto& chunk : plan.chunks) {
    std::vector<int32_t> orders;
    std::vector<uint64_t> sizes;
    for (const auto& piece : chunk->pieces) {
      orders.push_back(piece->nOrder);
      sizes.push_back(piece->nSize);
      if (piece->nOrder != 0) {
        add(coverage.nListed, piece->nSize);
        add(coverage.nData, piece->nSize);
      }
    }
    const ChunkLayout layout = InspectChunk(orders, sizes, chunk->nSize);
    if (layout.verdict != ChunkLayout::Verdict::kOk) {
      coverage.bKnown = false;
    } else if (layout.nMissing == 1 && layout.nMissingOrder > 0) {
      add(coverage.nData, layout.nMissingSize);
    }
  }
  return coverage;
}

int32_t ExpectedPieceCount(size_t listed) {
  if (listed == 0) return 0;
  if (listed <= 2) return 2;
  return 6;
}

namespace {

// What a walk of a chunk's listed pieces found.
struct ListedWalk {
  int32_t nNextOrder = 1;     // the data order expected next
  int32_t nGap = -1;          // the one data order skipped, or -1
  bool bChecksumSeen = false;
  uint64_t nListedBytes = 0;  // all listed pieces
  uint64_t nChecksumSize = 0;
};

// Walks the listed pieces: data orders ascending from 1 up to lastDataOrder with at most one gap, the
// checksum piece anywhere but once, the sizes within the chunk's. False for a list that breaks a rule.
bool WalkListedPieces(const std::vector<int32_t>& orders, const std::vector<uint64_t>& sizes, uint64_t chunkSize,
                      int32_t lastDataOrder, ListedWalk& walk) {
  for (size_t i = 0; i < orders.size(); ++i) {
    const int32_t order = orders[i];
    // The listed pieces are part of the chunk: together they never exceed its size (nor wrap around).
    if (sizes[i] > chunkSize - walk.nListedBytes) return false;
    walk.nListedBytes += sizes[i];
    if (order == 0) {
      if (walk.bChecksumSeen) return false;
      walk.bChecksumSeen = true;
      walk.nChecksumSize = sizes[i];
      continue;
    }
    if (order == walk.nNextOrder && order <= lastDataOrder) {
      ++walk.nNextOrder;
      continue;
    }
    if (walk.nGap < 0 && order == walk.nNextOrder + 1 && order <= lastDataOrder) {
      walk.nGap = walk.nNextOrder;
      walk.nNextOrder += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Fills in the one missing piece the walk leaves (its order and size) or the absent checksum piece. False
// for a gap without the checksum piece or with more than one piece missing, and for a missing data piece
// whose size would not fit the checksum piece.
bool PlaceMissingPiece(const ListedWalk& walk, uint64_t chunkSize, ChunkLayout& layout) {
  if (walk.nGap >= 0) {
    // A gap needs the checksum piece listed and exactly one piece missing.
    if (!walk.bChecksumSeen || layout.nMissing != 1) return false;
    layout.nMissingOrder = walk.nGap;
  } else if (walk.bChecksumSeen) {
    layout.nMissingOrder = layout.nMissing == 1 ? walk.nNextOrder : -1;
  } else {
    layout.nMissingOrder = 0;
    layout.bNoChecksum = true;
  }
  if (layout.nMissing == 1) {
    layout.nMissingSize = chunkSize - walk.nListedBytes;
    // A missing data piece is rebuilt from the checksum piece: it must have a size that fits it.
    if (layout.nMissingOrder > 0 && (layout.nMissingSize == 0 || layout.nMissingSize > walk.nChecksumSize))
      return false;
  }
  return true;
}

}  // namespace

ChunkLayout InspectChunk(const std::vector<int32_t>& orders, const std::vector<uint64_t>& sizes,
                         uint64_t chunkSize) {
  ChunkLayout layout;
  const size_t listed = orders.size();
  layout.nExpected = ExpectedPieceCount(listed);
  if (listed > static_cast<size_t>(layout.nExpected)) {
    layout.verdict = ChunkLayout::Verdict::kBadList;
    return layout;
  }
  layout.nMissing = layout.nExpected - static_cast<int32_t>(listed);
  if (layout.nMissing >= 2) {
    layout.verdict = ChunkLayout::Verdict::kTooManyMissing;
    return layout;
  }
  ListedWalk walk;
  if (!WalkListedPieces(orders, sizes, chunkSize, layout.nExpected - 1, walk) ||
      !PlaceMissingPiece(walk, chunkSize, layout)) {
    layout.verdict = ChunkLayout::Verdict::kBadList;
  }
  return layout;
}

// Records of a prepared upload: pieces and chunks as the data maker builds them, the queued piece uploads,
// the per-chunk completion counts, and the piece file names.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "control/server_info.h"

struct PieceRecord {
  uint32_t index = 0;  // 0..R-1 data pieces, R the checksum piece
  bool isChecksum = false;
  uint64_t size = 0;
  std::string hash;
};

struct ChunkRecord {
  int32_t index = 0;
  uint64_t size = 0;  // all R + 1 piece files, checksum piece included
  std::string hash;   // MD5 of the chunk's file data
  int32_t pieceCount = -1;
  bool isLast = false;
  std::vector<PieceRecord> pieces;
};

// One queued piece upload. The server records are copies, so an item outlives the registration record.
struct UploadData {
  std::vector<ServerInfo> servers;  // primary, then at most one spare
  std::string pieceHash;
  std::string chunkHash;            // checksum item only
  std::atomic<int32_t> serverIndex{-1};
  int32_t chunkNo = 0;              // chunk index + 1
  int32_t order = 0;                // 1..R data pieces, 0 the checksum piece
  uint64_t pieceSize = 0;
  uint64_t chunkSize = 0;           // checksum item only
  bool isChecksum = false;
  bool isLastChunk = false;

  // Piece file name, local and remote.
  std::string Name() const;
  // Name under which the piece is stored on its server before it is renamed onto Name(): the piece's name,
  // the job's file number and the item's place in the file, so that no two items of any jobs share one.
  std::string TemporaryName(int64_t fileNo) const;
  // The server that accepted the piece, or null.
  const ServerInfo* AcceptingServer() const;
};

struct stRaidCompleteCount {
  int32_t count = 0;      // R
  int32_t completed = 0;  // pieces of the chunk whose upload finished
};

// Piece hash, "_", decimal size, and "_c" for a checksum piece.
std::string PieceName(const std::string& hash, uint64_t size, bool isChecksum);
// True for a name of the piece-name form: 32 hex digits, "_", a decimal size, optionally "_c".
bool IsPieceFileName(const std::string& name);

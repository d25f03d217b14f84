// Records of a prepared upload: pieces and chunks as the data maker builds them, the queued piece uploads,
// the per-chunk completion counts, and the piece file names.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "control/server_info.h"

// One piece of a prepared chunk: its place in the chunk, size and MD5.
struct PieceRecord {
  uint32_t index = 0;  // data pieces from 0 on, the checksum piece last (one past them)
  bool isChecksum = false;
  uint64_t size = 0;
  std::string hash;
};

// One prepared chunk: its data and checksum pieces, its size and the MD5 of its file data.
struct ChunkRecord {
  int32_t index = 0;
  uint64_t size = 0;  // all its piece files: the data pieces and the checksum piece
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
  int32_t order = 0;                // data pieces from 1 on, 0 the checksum piece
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

// The completion count of one chunk's pieces, against its count of data pieces: once that many are stored
// the chunk can be rebuilt and its chunk report goes out.
struct stRaidCompleteCount {
  int32_t count = 0;      // the chunk's data pieces
  int32_t completed = 0;  // pieces of the chunk whose upload finished
};

// Piece hash, "_", decimal size, and "_c" for a checksum piece.
std::string PieceName(const std::string& hash, uint64_t size, bool isChecksum);
// True for a name of the piece-name form: 32 hex digits, "_", a decimal size, optionally "_c".
bool IsPieceFileName(const std::string& name);

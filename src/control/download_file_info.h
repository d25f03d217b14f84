// The description of a stored file as the control server sends it: the file, its chunks, the pieces of each
// chunk and the storage servers of each piece, plus the download engine's bookkeeping on the same records.
// Every record owns its children; freeing a DownloadFileInfo frees the whole tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/server_info.h"

// One piece of a chunk: order 0 is the checksum piece, 1, 2, ... the data pieces in file order.
struct RaidInfo {
  RaidInfo() = default;
  virtual ~RaidInfo() = default;
  RaidInfo(const RaidInfo&) = delete;
  RaidInfo& operator=(const RaidInfo&) = delete;

  // Parsed.
  int64_t nNo = 0;  // nRaidNo (nChunkNo for a chunk)
  int32_t nOrder = -1;
  uint32_t nFieldsSeen = 0;  // parsed keys plus attached children
  int64_t nSize = 0;
  std::string sHash;  // MD5 hex
  std::vector<std::unique_ptr<ServerInfo>> servers;

  // Engine bookkeeping.
  std::atomic<uint64_t> nReceived{0};   // bytes of this piece received so far
  std::mutex csLock;                    // guards bUnavailable
  std::atomic<bool> bUnavailable{false};  // the piece cannot be fetched (or is the placeholder of a missing one)
  std::atomic<bool> bDone{false};       // set and cleared by the worker
};

struct ChunkInfo : RaidInfo {
  // Parsed.
  std::vector<std::unique_ptr<RaidInfo>> pieces;

  // Engine bookkeeping (csLock guards bUnavailable, the chunk's failure for good).
  uint32_t nMeasurements = 0;      // speed measurements taken from the chunk's pieces
  uint64_t nMeasuredBytes = 0;     // their sum
  bool bRecoveryStarted = false;   // a first piece failed and the checksum piece was ordered
  uint32_t nCompletedPieces = 0;   // pieces (data or checksum) completed; 6 for a chunk found on disk
  uint32_t nFailures = 0;          // further failures that ended the download
  bool bPlanned = false;
  bool bComplete = false;          // complete in the target file
  bool bNoChecksum = false;        // no checksum piece was listed
  uint64_t nFileOffset = 0;        // offset of the first data piece in the target file
  int32_t nRebuildWorker = -1;     // worker whose piece is rebuilt from the checksum piece
  int32_t nRebuildOrder = -1;      // order of that piece
  bool bSoftFailure = true;        // that failure was a slow transfer or a zor connection failure
  bool bChecksumReplaced = false;  // the checksum piece failed and a data piece was fetched again instead
};

struct DownloadFileInfo {
  DownloadFileInfo() = default;
  DownloadFileInfo(const DownloadFileInfo&) = delete;
  DownloadFileInfo& operator=(const DownloadFileInfo&) = delete;

  int64_t nFileNo = 0;
  int64_t nSize = 0;
  uint64_t nCompletedData = 0;  // engine: complete data bytes
  int32_t nResult = 0;
  std::string sMessage;  // only when the reply reported failure
  std::string sName;
  std::string sHash;
  std::vector<std::unique_ptr<ChunkInfo>> chunks;
};

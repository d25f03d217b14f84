// The description of a stored file as the control server sends it: the file, its chunks, the pieces of each
// chunk and the storage servers of each piece. Every record owns its children; freeing a DownloadFileInfo
// frees the whole tree. Once parsed the tree is read-only: the download engine keeps its bookkeeping in a
// plan of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/server_info.h"

// One piece of a chunk: order 0 is the checksum piece, 1, 2, ... the data pieces in file order.
struct RaidInfo {
  RaidInfo() = default;
  virtual ~RaidInfo() = default;
  RaidInfo(const RaidInfo&) = delete;
  RaidInfo& operator=(const RaidInfo&) = delete;

  int64_t nNo = 0;  // nRaidNo (nChunkNo for a chunk)
  int32_t nOrder = -1;
  uint32_t nFieldsSeen = 0;  // parsed keys plus attached children
  int64_t nSize = 0;
  std::string sHash;  // MD5 hex
  std::vector<std::unique_ptr<ServerInfo>> servers;
};

// One chunk of the file: its own number, order, size and hash, and its pieces.
struct ChunkInfo : RaidInfo {
  std::vector<std::unique_ptr<RaidInfo>> pieces;  // in reply order
};

struct DownloadFileInfo {
  DownloadFileInfo() = default;
  DownloadFileInfo(const DownloadFileInfo&) = delete;
  DownloadFileInfo& operator=(const DownloadFileInfo&) = delete;

  int64_t nFileNo = 0;
  int64_t nSize = 0;
  int32_t nResult = 0;
  std::string sMessage;  // only when the reply reported failure
  std::string sName;
  std::string sHash;
  std::vector<std::unique_ptr<ChunkInfo>> chunks;
};

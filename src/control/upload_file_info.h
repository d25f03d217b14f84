// The registration record of an upload: what the control server assigned (file number, geometry, storage
// servers), plus the upload state the host reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/server_info.h"

struct UploadFileInfo {
  UploadFileInfo() = default;
  UploadFileInfo(const UploadFileInfo&) = delete;
  UploadFileInfo& operator=(const UploadFileInfo&) = delete;

  std::string sLocalPath;
  std::string sName;
  int64_t nSize = 0;
  std::string sPartialHash;
  std::string sFullHash;
  std::string sMessage;
  int64_t nFileNo = 0;
  int32_t nChunkCount = 0;
  int64_t nChunkSize = 0;
  int32_t nRaidCount = 0;  // data pieces per chunk
  int64_t nRaidSize = 0;
  int32_t nResult = 0;
  // 1 registered, 3 uploading after a resume, 4 paused, 5 complete, 6 failed.
  std::atomic<int32_t> nState{1};
  std::vector<std::unique_ptr<ServerInfo>> servers;
};

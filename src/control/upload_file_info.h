// Registration record of an upload: what the control server answered to the registration request, and the
// upload state the host reads. Owned by the upload job once the registration succeeded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct UploadFileInfo {
  std::string strLocalPath;
  std::string strName;
  int64_t nSize = 0;
  std::string strPartialHash;
  std::string strFullHash;
  std::string strMessage;
  int64_t nFileNo = 0;
  int32_t nChunkCount = 0;
  int64_t nChunkSize = 0;
  int32_t nRaidCount = 0;
  int64_t nRaidSize = 0;
  int32_t nResult = 0;
  // 1 registered, 3 uploading after a resume, 4 paused, 5 complete, 6 failed. Written by the job's threads
  // and read by the host's state getter.
  std::atomic<int32_t> nState{1};
};

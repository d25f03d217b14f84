// Vesk_GetDownloadFileSize and Vesk_GetDownloadFileName: the description of any file, without a job. The last
// answer is kept in g_fileInfoCache, so asking for the size and then the name of one file costs one request.
//
// The name buffer holds 256 bytes with its terminating zero: a longer name is cut to at most 255 bytes at the
// last UTF-8 character boundary, so the returned text never ends inside a character.
#include <memory>
#include <mutex>
#include <string>

#include "api/session_state.h"
#include "control/download_file_info.h"
#include "control/download_info.h"
#include "control/reply_message.h"
#include "platform/settings.h"
#include "vesk/vesk.h"

namespace {

std::mutex g_csFileInfoCache;

// Fetches the description of fileNo, logging in again once with the fallback account on "login error".
std::unique_ptr<DownloadFileInfo> FetchDescription(int64_t fileNo) {
  auto info = std::make_unique<DownloadFileInfo>();
  {
    CDownloadInfo request;
    if (request.Request(fileNo, info.get())) return info;
  }
  if (info->nResult != 0 || MessageOf(info->sMessage) != ReplyMessage::kLoginError) return nullptr;
  if (Vesk_Login(vesk::platform::FallbackId().c_str(), vesk::platform::FallbackPassword().c_str()) != 1) {
    return nullptr;
  }
  info = std::make_unique<DownloadFileInfo>();
  CDownloadInfo request;
  if (request.Request(fileNo, info.get())) return info;
  return nullptr;
}

void StoreName(const std::string& name) {
  constexpr size_t kCapacity = sizeof g_fileInfoCache.szName - 1;
  size_t length = name.size();
  if (length > kCapacity) {
    length = kCapacity;
    // Back up to the first byte of the character that would be cut.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  name.copy(g_fileInfoCache.szName, length);
  g_fileInfoCache.szName[length] = '\0';
}

// Brings the cache to fileNo; false when the description cannot be fetched.
bool Describe(int64_t fileNo) {
  if (fileNo == g_fileInfoCache.nFileNo) return true;
  std::unique_ptr<DownloadFileInfo> info = FetchDescription(fileNo);
  if (!info) return false;
  StoreName(info->sName);
  g_fileInfoCache.nSize = info->nSize;
  g_fileInfoCache.nFileNo = fileNo;
  return true;
}

}  // namespace

extern "C" {

VESK_API int64_t Vesk_GetDownloadFileSize(int64_t fileNo) {
  std::lock_guard<std::mutex> guard(g_csFileInfoCache);
  return Describe(fileNo) ? g_fileInfoCache.nSize : 0;
}

VESK_API const char* Vesk_GetDownloadFileName(int64_t fileNo) {
  std::lock_guard<std::mutex> guard(g_csFileInfoCache);
  return Describe(fileNo) ? g_fileInfoCache.szName : nullptr;
}

}  // extern "C"

// Exports that need no engine: the working folder and the state, speed and error getters.
#include <mutex>
#include <string>

#include "api/job_codes.h"
#include "api/session_state.h"
#include "download/download.h"
#include "platform/paths.h"
#include "upload/upload.h"
#include "vesk/vesk.h"

extern "C" {

VESK_API void Vesk_SetTempDir(const char* folder) {
  std::string text = folder != nullptr ? folder : vesk::platform::TempPath();
  if (!text.empty() && text.back() == vesk::platform::kPathSeparator) {
    text.pop_back();
    text += vesk::platform::kPathSeparator;
    text += "Ostra";
    // The outcome is ignored: an existing folder is fine, and a missing one shows up when pieces are
    // written.
    vesk::platform::CreateDirectory(text);
  }
  g_strWorkFolder = text;
}

VESK_API int Vesk_GetState(void) {
  // Single values, read without the library lock.
  if (CDownload* download = g_pDownload.load()) return MapStateCode(download->GetJobState());
  if (CUpload* upload = g_pUpload.load()) return MapStateCode(upload->RegistrationState());
  return 0;
}

VESK_API int64_t Vesk_GetSpeed(void) {
  if (g_pDownload.load() != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    // The job may have been replaced while the lock was awaited: take it again.
    if (CDownload* download = g_pDownload.load()) return download->CurrentSpeed();
  }
  if (CUpload* upload = g_pUpload.load()) return upload->CurrentSpeed();
  return 0;
}

VESK_API int Vesk_GetError(void) {
  if (g_pDownload.load() != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (CDownload* download = g_pDownload.load()) {
      return DownloadErrorResult(download->GetJobState(), download->ErrorCode());
    }
  }
  if (CUpload* upload = g_pUpload.load()) return MapErrorCode(upload->ErrorCode());
  return -1;
}

VESK_API void Vesk_UploadState(void) {}

}  // extern "C"

// Exports that need no engine: the working folder and the state, speed and error getters.
#include <mutex>
#include <string>

#include "api/job_codes.h"
#include "api/session_state.h"
#include "download/download.h"
#include "platform/paths.h"
#include "upload/upload.h"
#include "vesk/vesk.h"

namespace {

// Reads the current download job, else the current upload job, else answers noJob (a hidden job counts as
// none, session_state.h). The library lock is held while the job is read: a job is taken off g_pDownload or
// g_pUpload under that lock before it is destroyed, so a job reached here stays alive until the reading is
// done. The job is taken again after the lock was awaited, as it may have been replaced meanwhile.
template <typename Result, typename ReadDownload, typename ReadUpload>
Result ReadCurrentJob(Result noJob, ReadDownload readDownload, ReadUpload readUpload) {
  if (g_pDownload.load() == nullptr && g_pUpload.load() == nullptr) return noJob;
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  // A download call that is replacing its job hides both: its new job, not an upload, is what it will show.
  if (g_bDownloadHidden) return noJob;
  if (CDownload* download = ShownDownload()) return readDownload(*download);
  if (CUpload* upload = ShownUpload()) return readUpload(*upload);
  return noJob;
}

}  // namespace

extern "C" {

VESK_API void Vesk_SetTempDir(const char* folder) { g_strWorkFolder = MakeWorkFolder(folder); }

VESK_API int Vesk_GetState(void) {
  return ReadCurrentJob(
      0, [](CDownload& download) { return HostStateCode(download.GetJobState()); },
      [](CUpload& upload) { return MapStateCode(upload.RegistrationState()); });
}

VESK_API int64_t Vesk_GetSpeed(void) {
  return ReadCurrentJob(
      int64_t{0}, [](CDownload& download) { return download.CurrentSpeed(); },
      [](CUpload& upload) { return upload.CurrentSpeed(); });
}

VESK_API int Vesk_GetError(void) {
  // A download that has just failed is the host's latest transfer even where an ended upload is still current.
  if (g_pDownload.load() == nullptr && g_nLastDownloadError.load() != -1) return g_nLastDownloadError.load();
  return ReadCurrentJob(
      -1,
      [](CDownload& download) { return DownloadErrorResult(download.GetJobState(), download.ErrorCode()); },
      [](CUpload& upload) {
        return UploadErrorResult(upload.Held(), upload.SourceChanged(), upload.HasFailed(), upload.HostErrorCause());
      });
}

VESK_API void Vesk_UploadState(void) {}

}  // extern "C"

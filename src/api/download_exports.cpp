// Download calls. Until the download engine lands these answer as they do with no download job.
#include "api/upload_side.h"
#include "vesk/vesk.h"

extern "C" {

VESK_API void Vesk_SetState(int state) { UploadSideSetState(state); }
VESK_API void Vesk_SetStop(void) { UploadSideStop(); }
VESK_API void Vesk_Close(void) { UploadSideClose(); }
VESK_API bool Vesk_Download(const char*, const char*, int64_t, int) { return false; }
VESK_API int64_t Vesk_GetDownloadSize(void) { return 0; }
VESK_API int64_t Vesk_GetDownloadSizeForServerType(int) { return 0; }
VESK_API int64_t Vesk_GetDownloadTime(void) { return 0; }
VESK_API int64_t Vesk_GetDownloadAvgSpeed(void) { return 0; }
VESK_API int Vesk_GetDownloadThreadCount(void) { return 0; }
VESK_API int64_t Vesk_GetDownloadSkipSize(void) { return 0; }

}  // extern "C"

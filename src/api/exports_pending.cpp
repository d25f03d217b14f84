// Exports whose engines are not built yet answer as they do with no job.
#include "vesk/vesk.h"

extern "C" {

VESK_API void Vesk_SetState(int) {}
VESK_API void Vesk_SetStop(void) {}
VESK_API void Vesk_Close(void) {}
VESK_API bool Vesk_Download(const char*, const char*, int64_t, int) { return false; }
VESK_API int64_t Vesk_GetDownloadSize(void) { return 0; }
VESK_API int64_t Vesk_GetDownloadSizeForServerType(int) { return 0; }
VESK_API int64_t Vesk_GetDownloadTime(void) { return 0; }
VESK_API int64_t Vesk_GetDownloadAvgSpeed(void) { return 0; }
VESK_API int Vesk_GetDownloadThreadCount(void) { return 0; }
VESK_API int64_t Vesk_GetDownloadSkipSize(void) { return 0; }
VESK_API int64_t Vesk_Upload(const char*, const char*, int64_t) { return 0; }
VESK_API int64_t Vesk_GetUploadSize(void) { return 0; }
VESK_API int64_t Vesk_UploadSkipSize(void) { return 0; }

}  // extern "C"

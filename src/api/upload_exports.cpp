// Upload calls. Until the upload engine lands these answer as they do with no upload job.
#include "api/upload_side.h"
#include "vesk/vesk.h"

void UploadSideSetState(int) {}
bool UploadSideStop() { return false; }
void UploadSideClose() {}

extern "C" {

VESK_API int64_t Vesk_Upload(const char*, const char*, int64_t) { return 0; }
VESK_API int64_t Vesk_GetUploadSize(void) { return 0; }
VESK_API int64_t Vesk_UploadSkipSize(void) { return 0; }

}  // extern "C"

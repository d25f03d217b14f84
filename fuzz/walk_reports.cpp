// The walks of the short replies, each over the same reply text: the download start, pause, failure,
// completion and resume reports, the upload completion and status reports, and the error report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/put_error_log.h"
#include "control/put_result_download.h"
#include "control/upload_complete.h"
#include "control/upload_state.h"

namespace {

template <typename Request>
void Walk(std::string_view text) {
  Request request;
  if (!request.LoadXml(text)) return;
  (void)request.Parse();
  (void)request.GetMessage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Walk<CPutResultDownload>(text);
  Walk<CUploadComplete>(text);
  Walk<CUploadState>(text);
  Walk<CPutErrorLog>(text);
  return 0;
}

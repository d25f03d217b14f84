// The upload registration walk over any reply text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/upload_info.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CUploadInfo request;
  if (!request.LoadXml(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  UploadFileInfo info;
  const bool ok = request.ParseInto(&info);
  // A successful walk may leave info.nResult at 0 only if the request's own result is 0 too.
  if (ok) FUZZ_CHECK(info.nResult != 0 || request.m_nResult == 0);
  // Holds after a failed walk as well: no listed server may have fewer than kFieldCount fields,
  // though more are accepted.
  for (const auto& server : info.servers) FUZZ_CHECK(server->nFieldsSeen >= ServerInfo::kFieldCount);
  return 0;
}

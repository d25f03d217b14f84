// The download description walk (file, chunk rows, piece rows, server rows) over any reply text: the tree it
// builds holds only complete server records and is freed whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/download_info.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDownloadInfo request;
  if (!request.LoadXml(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  DownloadFileInfo info;
  const bool ok = request.ParseInto(&info);
  if (!ok && info.nResult == 0 && !info.sMessage.empty()) FUZZ_CHECK(request.GetMessage() == info.sMessage);
  for (const auto& chunk : info.chunks) {
    FUZZ_CHECK(chunk != nullptr);
    for (const auto& piece : chunk->pieces) {
      FUZZ_CHECK(piece != nullptr);
      for (const auto& server : piece->servers) FUZZ_CHECK(server->nFieldsSeen == ServerInfo::kFieldCount);
    }
  }
  // A second walk of the same document into a fresh record gives the same tree shape.
  DownloadFileInfo again;
  FUZZ_CHECK(request.ParseInto(&again) == ok);
  FUZZ_CHECK(again.chunks.size() == info.chunks.size());
  return 0;
}

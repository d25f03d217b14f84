// The count of pieces in flight that bounds the scheduler's starts when completions lag (kMaxPiecesInFlight).
#include "download/download.h"
#include "download/download_thread.h"

uint32_t CDownload::CountPiecesInFlight() {
  uint32_t count = 0;
  std::lock_guard<std::mutex> guard(m_csState);
  for (const auto& slot : m_active) {
    const DownloadWorkerState state = slot->worker->State();
    // A piece stays in flight from its start until the scheduler has taken its end in.
    const bool ended = state == DownloadWorkerState::kComplete || state == DownloadWorkerState::kFailed;
    if (state == DownloadWorkerState::kTransferring || (ended && !slot->handled)) ++count;
  }
  return count;
}

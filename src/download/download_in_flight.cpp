// The workers the scheduler keeps track of, and the count of pieces in flight that bounds its starts when
// completions lag (kMaxPiecesInFlight).
#include "download/download.h"
#include "download/download_thread.h"

void CDownload::Track(int32_t position) { m_tracked.insert(position); }

uint32_t CDownload::CountPiecesInFlight() {
  uint32_t count = 0;
  std::lock_guard<std::mutex> guard(m_csState);
  // Only tracked workers can be in flight: the others have ended and their ends have been taken in.
  for (const int32_t position : m_tracked) {
    if (position < 0 || static_cast<size_t>(position) >= m_active.size()) continue;
    const DownloadSlot& slot = *m_active[static_cast<size_t>(position)];
    const DownloadWorkerState state = slot.worker->State();
    // A piece stays in flight from its start until the scheduler has taken its end in.
    const bool ended = state == DownloadWorkerState::kComplete || state == DownloadWorkerState::kFailed;
    if (state == DownloadWorkerState::kTransferring || (ended && !slot.handled)) ++count;
  }
  return count;
}

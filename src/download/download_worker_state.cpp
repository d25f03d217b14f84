/*
 * Gives a piece worker's state as a fixed lower-case word; a value outside the four states gives
 * "unknown".
 */
#include "download/download_worker_state.h"

const char* ToText(DownloadWorkerState state) {
  switch (state) {
    case DownloadWorkerState::kWaiting:
      return "waiting";
    case DownloadWorkerState::kTransferring:
      return "transferring";
    case DownloadWorkerState::kComplete:
      return "complete";
    case DownloadWorkerState::kFailed:
      return "failed";
  }
  return "unknown";
}

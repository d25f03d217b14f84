// The states of a download piece worker. The numbers follow the job states they resemble (2 transferring,
// 5 complete, 6 failed) and appear in no report; the scheduler acts on each.
#pragma once

#include <cstdint>

enum class DownloadWorkerState : int32_t {
  kWaiting = 1,       // made or restarted, waiting to be started
  kTransferring = 2,  // its thread fetches the piece
  kComplete = 5,      // the piece is in place
  kFailed = 6,        // the piece could not be fetched (the error record says why)
};

const char* ToText(DownloadWorkerState state);

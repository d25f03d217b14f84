/*
 * Turns a worker state into a fixed lowercase word; a value outside the four enumerators gives
 * "unknown".
 */
#include "upload/upload_worker_state.h"

const char* ToText(UploadWorkerState state) {
  switch (state) {
    case UploadWorkerState::kCreated:
      return "created";
    case UploadWorkerState::kRunning:
      return "running";
    case UploadWorkerState::kDone:
      return "done";
    case UploadWorkerState::kFailed:
      return "failed";
  }
  return "unknown";
}

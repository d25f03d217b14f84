// The states of an upload piece worker. The numbers follow the job states they resemble (3 running, 5
// complete, 6 failed) and appear in no report; the scheduler acts on each.
#pragma once

#include <cstdint>

enum class UploadWorkerState : int32_t {
  kCreated = 1,  // made, or made ready for its second run, not started
  kRunning = 3,  // its thread stores the piece (also while it waits out a pause)
  kDone = 5,     // the piece is stored and its size checked out
  kFailed = 6,   // the run failed (the error record says why), or the thread could not be started
};

const char* ToText(UploadWorkerState state);

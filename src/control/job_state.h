// The states of a job, as the host reads them through the state getter. Both engines use them; the host
// sees their numbers (src/api/job_codes.cpp makes the numbers).
#pragma once

#include <cstdint>

enum class JobState : int32_t {
  kCreated = 1,      // created or registered, not started (also a fresh upload while it runs)
  kDownloading = 2,  // a download runs
  kResumed = 3,      // an upload runs after a resume
  kPaused = 4,       // paused; also the end state of a stopped job
  kComplete = 5,
  kFailed = 6,
};

// A short name for log lines and test messages.
const char* ToText(JobState state);

#include "control/job_state.h"

const char* ToText(JobState state) {
  switch (state) {
    case JobState::kCreated:
      return "created";
    case JobState::kDownloading:
      return "downloading";
    case JobState::kResumed:
      return "resumed";
    case JobState::kPaused:
      return "paused";
    case JobState::kComplete:
      return "complete";
    case JobState::kFailed:
      return "failed";
  }
  return "unknown";  // a number the host stored that names no state
}

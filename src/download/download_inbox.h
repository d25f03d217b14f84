// The events a download job's threads post to its scheduler, and the job's inbox that carries them (see
// transfer/job_inbox.h: whoever changes something another thread waits for posts or wakes after the change,
// so no wake-up is lost).
#pragma once

#include "transfer/job_inbox.h"

enum class DownloadEvent {
  kWorkerChanged,    // a worker's body ended (complete or failed)
  kHalfReceived,     // a worker's piece is half there: its running slot may be given back
  kMeasured,         // a worker's transfer closed its first slow window
  kPlannerAppended,  // the planner appended workers to the pending list
  kHostChanged,      // the host paused, resumed or stopped the job
  kJobChanged,       // the job's state, stop or end marks changed
};

using DownloadInbox = JobInbox<DownloadEvent>;

// The events a download job's threads post to its scheduler, and the job's inbox that carries them (see
// transfer/job_inbox.h: whoever changes something another thread waits for posts or wakes after the change,
// so no wake-up is lost).
#pragma once

#include <cstdint>

#include "transfer/job_inbox.h"

enum class DownloadEventKind {
  kWorkerChanged,    // a worker's body ended (complete or failed)
  kHalfReceived,     // a worker's piece is half there: its running slot may be given back
  kMeasured,         // a worker's transfer closed its first slow window
  kPlannerAppended,  // the planner appended workers to the pending list
  kHostChanged,      // the host paused, resumed or stopped the job
  kJobChanged,       // the job's state, stop or end marks changed
};

// What a scheduler's pass is told: the kind, and for the worker kinds the position of the worker in the
// job's list of workers (kNoWorker for the planner's, the host's and the job's kinds).
struct DownloadEvent {
  static constexpr int32_t kNoWorker = -1;

  static DownloadEvent Of(DownloadEventKind kind) { return DownloadEvent{kind, kNoWorker}; }
  static DownloadEvent OfWorker(DownloadEventKind kind, int32_t worker) { return DownloadEvent{kind, worker}; }
  bool NamesWorker() const { return nWorker != kNoWorker; }

  DownloadEventKind kind = DownloadEventKind::kJobChanged;
  int32_t nWorker = kNoWorker;
};

using DownloadInbox = JobInbox<DownloadEvent>;

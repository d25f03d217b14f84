// The state and error codes the host reads, made from a job's named state and error code. The numbers the
// host sees are made here and nowhere else.
#pragma once

#include <cstdint>

#include "control/error_code.h"
#include "control/job_state.h"
#include "upload/held_file.h"

// Host state code of a job state: 1 to 6 as they are numbered, anything else reads 0.
int HostStateCode(JobState state);
// Host error code of an error record code: the four FTP codes as 1 to 4, kFileOpen as 5, kDiskSpace as 6,
// anything else 0.
int HostErrorCode(ErrorCode code);
// Error result for a download job: 0 while the job is created or paused, whatever its record holds;
// otherwise the host error code.
int DownloadErrorResult(JobState state, ErrorCode code);
// Error result for an upload job: 0 when the control server already held the file complete, 7 when another
// upload of the same bytes was running, 9 when the source file changed while it was read, 8 for an empty
// file (cause kEmptyFile); otherwise the host error code of the job's failure cause (of its record's code
// while it has not failed), and for a failed upload whose cause has no code of its own the upload
// failure's code, so that a host never reads a failure without a code.
int UploadErrorResult(HeldFile held, bool sourceChanged, bool failed, ErrorCode cause);
// A state the host asks to store (1, 3, 5 or 6); false for any other number.
bool JobStateFromHost(int state, JobState* out);

// The same for jobs that keep their state and code as numbers.
int MapStateCode(int32_t jobState);
int MapErrorCode(int32_t recordCode);

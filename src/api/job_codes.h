// The state and error codes the host reads, computed from a job's own values.
#pragma once

#include <cstdint>

// Host state code of a job state: 0 to 6 pass unchanged, anything else reads 0.
int MapStateCode(int32_t jobState);
// Host error code of an error record code: 1..4 as they are, 7 -> 5 (file open), 8 -> 6 (disk space),
// anything else 0.
int MapErrorCode(int32_t recordCode);
// Error result for a download job: 0 while the job is created (1) or paused (4), whatever its record holds;
// otherwise the mapped record code.
int DownloadErrorResult(int32_t jobState, int32_t recordCode);

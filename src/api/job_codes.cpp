#include "api/job_codes.h"

int MapStateCode(int32_t jobState) {
  return jobState >= 0 && jobState <= 6 ? jobState : 0;
}

int MapErrorCode(int32_t recordCode) {
  switch (recordCode) {
    case 1:
    case 2:
    case 3:
    case 4:
      return recordCode;
    case 7:
      return 5;
    case 8:
      return 6;
    default:
      return 0;
  }
}

int DownloadErrorResult(int32_t jobState, int32_t recordCode) {
  if (jobState == 1 || jobState == 4) return 0;
  return MapErrorCode(recordCode);
}

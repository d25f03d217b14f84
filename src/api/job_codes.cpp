/*
 * Translates between the library's own job states and error codes and the plain numbers a host
 * reads or stores. The download and upload results both pass their error code through one shared
 * table after their own special cases are settled. The functions keep no state and take no lock,
 * so a caller must read the job's values consistently before passing them in.
 */
#include "api/job_codes.h"

#include "vesk/vesk.h"

int HostStateCode(JobState state) {
  switch (state) {
    case JobState::kCreated:
    case JobState::kDownloading:
    case JobState::kResumed:
    case JobState::kPaused:
    case JobState::kComplete:
    case JobState::kFailed:
      return static_cast<int>(state);
  }
  return 0;  // a number that names no state
}

int HostErrorCode(ErrorCode code) {
  switch (code) {
    case ErrorCode::kFtpConnect:
      return 1;
    case ErrorCode::kFtpLogin:
      return 2;
    case ErrorCode::kFtpUpload:
      return 3;
    case ErrorCode::kFtpDownload:
      return 4;
    case ErrorCode::kFileOpen:
      return 5;
    case ErrorCode::kDiskSpace:
      return 6;
    // These causes read the same as no error, so a caller that must report a failure needs the
    // failed flag as well.
    case ErrorCode::kNone:
    case ErrorCode::kFtpChangeDir:
    case ErrorCode::kNoServerList:
    case ErrorCode::kUserStop:
    case ErrorCode::kSlowTransfer:
    case ErrorCode::kNoHash:
    case ErrorCode::kEmptyFile:
    case ErrorCode::kRequestFailed:
    case ErrorCode::kPieceCreate:
    case ErrorCode::kPieceMerge:
    case ErrorCode::kThreadCreate:
    case ErrorCode::kNoFileNumber:
    case ErrorCode::kFat32Limit:
    case ErrorCode::kPiecesMissing:
    case ErrorCode::kServerSelect:
      return 0;
  }
  return 0;  // a number outside the table
}

int DownloadErrorResult(JobState state, ErrorCode code) {
  if (state == JobState::kCreated || state == JobState::kPaused) return 0;
  return HostErrorCode(code);
}

int UploadErrorResult(HeldFile held, bool sourceChanged, bool failed, ErrorCode cause) {
  // What the server holds is tested first and outranks a changed source or a failure.
  switch (held) {
    case HeldFile::kComplete:
      return VESK_ERROR_NONE;
    case HeldFile::kUploading:
      return VESK_ERROR_UPLOAD_IN_PROGRESS;
    case HeldFile::kNone:
      break;
  }
  if (sourceChanged) return VESK_ERROR_SOURCE_CHANGED;
  if (cause == ErrorCode::kEmptyFile) return VESK_ERROR_EMPTY_FILE;
  const int code = HostErrorCode(cause);
  // A failed upload with cause kUserStop maps to 0 above and so returns 3; without the failure it
  // stays 0.
  if (code == VESK_ERROR_NONE && failed) return HostErrorCode(ErrorCode::kFtpUpload);
  return code;
}

bool JobStateFromHost(int state, JobState* out) {
  const auto named = static_cast<JobState>(state);
  switch (named) {
    case JobState::kCreated:
    case JobState::kResumed:
    case JobState::kComplete:
    case JobState::kFailed:
      *out = named;
      return true;
    // Real states, but refused like unknown numbers; *out is left unwritten.
    case JobState::kDownloading:
    case JobState::kPaused:
      return false;
  }
  return false;
}

int MapStateCode(int32_t jobState) { return HostStateCode(static_cast<JobState>(jobState)); }

int MapErrorCode(int32_t recordCode) { return HostErrorCode(static_cast<ErrorCode>(recordCode)); }

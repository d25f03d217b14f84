/*
 * Turns each upload event into a one-letter status and sends it through RequestWithRelogin, with
 * Send as the common path.
 */
#include "control/upload_state.h"

std::string CUploadState::StatusUrl(int64_t fileNo, char status) {
  // status is appended as a character, not a number: file 12 paused ends in nFileNo=12&emStatus=P.
  return BaseUrl() + "/upload/put_status.php?nFileNo=" + std::to_string(fileNo) + "&emStatus=" + status;
}

bool CUploadState::Send(int64_t fileNo, char status) {
  if (fileNo == 0) return false;
  return RequestWithRelogin(StatusUrl(fileNo, status));
}

bool CUploadState::CompleteOrFailed(int64_t fileNo, bool complete) { return Send(fileNo, complete ? 'Y' : 'F'); }
bool CUploadState::Pause(int64_t fileNo) { return Send(fileNo, 'P'); }
bool CUploadState::Resume(int64_t fileNo) { return Send(fileNo, 'U'); }

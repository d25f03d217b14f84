// The upload side of the calls shared by both kinds of job (set state, stop, close). The shared exports ask
// the download side first and hand over to these when no download job is current (set state, stop), or after
// the download jobs have ended (close).
#pragma once

// True while an upload call sets its job up: a stop or pause asked for now is kept for the job.
bool UploadCallSettingUp();
// True while an upload call runs: it sets its job up, or its job runs (neither paused nor ended). The host's
// pause and stop are then the upload's, also while a paused download job stays current.
bool UploadCallActive();
// Vesk_SetState without a current download job.
void UploadSideSetState(int state);
// Vesk_SetStop without a current download job; true when an upload job was current (and was paused).
bool UploadSideStop();
// Vesk_Close's end of the upload side: closes the current upload job, then every parked one.
void UploadSideClose();

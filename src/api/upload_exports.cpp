// Upload calls, and the upload side of set state, stop and close.
#include <chrono>
#include <mutex>
#include <string>

#include "api/job_codes.h"
#include "api/session_state.h"
#include "api/upload_jobs.h"
#include "api/upload_side.h"
#include "platform/clock.h"
#include "transfer/job_inbox.h"
#include "upload/upload.h"
#include "vesk/vesk.h"

namespace {

enum class WaitResult { kEnded, kPaused, kGone };

// Waits until the job has ended or is paused. The job is looked at under g_csLibrary and only while it is
// still current: a close on another thread may take it away and destroy it meanwhile. The wait itself is
// on the process-wide upload signal (which outlives every job), entered only when nothing changed since the
// look, and holds no library lock.
WaitResult WaitForJob(CUpload* job) {
  JobSignal& signal = UploadCallSignal();
  for (;;) {
    const uint64_t seen = signal.Generation();
    {
      std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
      if (g_pUpload.load() != job) return WaitResult::kGone;
      // Paused once the pause has settled: every piece stored by then is reported before the call returns.
      if (job->GetJobState() == JobState::kPaused && (job->PauseSettled() || job->HasEnded())) {
        return WaitResult::kPaused;
      }
      if (job->HasEnded()) return WaitResult::kEnded;
    }
    signal.WaitForChange(seen, JobSignal::Clock::now() + std::chrono::seconds(1));
  }
}

// The file number when the job is complete, else 0.
int64_t JobResult(CUpload* job) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  if (g_pUpload.load() != job) return 0;
  if (job->GetJobState() != JobState::kComplete) return 0;
  return job->ResultFileNo();
}

// While an upload call sets its job up (finds or makes it, registers it, starts it), a pause the host asks
// for has no running job to act on yet: it is kept and applied as soon as the job runs, so a stop raised at
// any moment of the call is honoured. Both under g_csLibrary.
bool g_bUploadSettingUp = false;
bool g_bPauseWhenStarted = false;

// Marks an upload call's set-up from construction to Finish (or destruction).
class SetupMark {
 public:
  SetupMark() {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    g_bUploadSettingUp = true;
    g_bPauseWhenStarted = false;
  }
  ~SetupMark() { Finish(nullptr); }
  SetupMark(const SetupMark&) = delete;
  SetupMark& operator=(const SetupMark&) = delete;
  // The job runs (null: the call ends without one): a pause asked for meanwhile is applied to it. Under
  // g_csLibrary, like the host's pause.
  void Finish(CUpload* job) {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (!g_bUploadSettingUp || m_bFinished) return;
    m_bFinished = true;
    g_bUploadSettingUp = false;
    if (g_bPauseWhenStarted && job != nullptr) job->Pause();
    g_bPauseWhenStarted = false;
  }

 private:
  bool m_bFinished = false;
};

template <typename Read>
int64_t ReadCurrentUpload(Read read) {
  // Under the library lock: a job leaves g_pUpload under it before it is destroyed.
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CUpload* job = ShownUpload();
  return job != nullptr ? read(*job) : 0;
}

using CallGuard = std::unique_lock<std::recursive_mutex>;

// Hides the current job from the getters unless CreateUploader will take it up again as the call's job.
void HideReplacedUpload(const std::string& name, const std::string& path, uint64_t size) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  const CUpload* current = g_pUpload.load();
  g_bUploadHidden = current != nullptr && !(current->HasIdentity(name, path, size) &&
                                            current->GetJobState() == JobState::kPaused);
}

// The call on a paused job found again: resumed and waited for, destroyed once it has ended. The file
// number when it completed, else 0.
int64_t ContinueExistingUpload(SetupMark& setup, CallGuard& callGuard) {
  CUpload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = g_pUpload.load();
    if (job != nullptr) job->Resume();
    setup.Finish(job);
  }
  callGuard.unlock();
  if (job == nullptr || WaitForJob(job) != WaitResult::kEnded) return 0;
  const int64_t result = JobResult(job);
  callGuard.lock();
  if (g_pUpload.load() == job) DestroyUploader();
  return result;
}

// Ends a call whose registration did not register a new upload (answer is not kRegistered): the file
// number of a file the service holds, else 0.
int64_t EndUnregistered(RegisterAnswer answer, CUpload* job, CallGuard& callGuard) {
  switch (answer) {
    case RegisterAnswer::kExists: {
      // A file the service holds complete ends its job at once. Bytes another upload is still sending keep
      // the job current, failed with its own error, so the host can tell the two answers apart; the library
      // log closes as after any ended job.
      const int64_t result = job->ResultFileNo();
      if (job->Held() == HeldFile::kComplete) {
        DestroyUploader();
      } else {
        g_libLog.Close();
      }
      callGuard.unlock();
      vesk::platform::SleepMilliseconds(500);
      return result;
    }
    case RegisterAnswer::kEmpty:
      return 0;
    case RegisterAnswer::kFailed:
    case RegisterAnswer::kRegistered:
      break;
  }
  callGuard.unlock();
  vesk::platform::SleepMilliseconds(500);
  return 0;
}

// Starts a registered job and waits for its end or pause: the file number when it completed, else 0.
int64_t RunRegisteredJob(CUpload* job, SetupMark& setup, CallGuard& callGuard) {
  job->SetWorkFolder(JobWorkFolder());
  job->SetSendErrorLog(g_settings.SendErrorLog);
  const bool started = job->StartUpload();
  setup.Finish(started ? job : nullptr);
  callGuard.unlock();
  if (!started) return 0;
  if (WaitForJob(job) != WaitResult::kEnded) return 0;
  return JobResult(job);
}

}  // namespace

bool UploadCallSettingUp() {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  return g_bUploadSettingUp;
}

bool UploadCallActive() {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  if (g_bUploadSettingUp) return true;
  const CUpload* job = g_pUpload.load();
  return job != nullptr && !job->HasEnded() && job->GetJobState() != JobState::kPaused;
}

void UploadSideSetState(int state) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  // The host's numbers of the two states it may ask an upload for; any other does nothing.
  const bool resume = state == HostStateCode(JobState::kResumed);
  const bool pause = state == HostStateCode(JobState::kPaused);
  if (!resume && !pause) return;
  if (g_bUploadSettingUp) {
    g_bPauseWhenStarted = pause;
    return;
  }
  CUpload* job = g_pUpload.load();
  if (job == nullptr) return;
  if (resume) job->Resume();
  if (pause) job->Pause();
}

bool UploadSideStop() {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  if (g_bUploadSettingUp) {
    g_bPauseWhenStarted = true;
    return true;
  }
  CUpload* job = g_pUpload.load();
  if (job == nullptr) return false;
  job->Pause();
  return true;
}

void UploadSideClose() {
  std::lock_guard<std::recursive_mutex> callGuard(UploadCallLock());
  DestroyUploader();
  for (;;) {
    CUpload* job = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
      if (g_pausedUploads.empty()) break;
      job = g_pausedUploads.front();
      g_pausedUploads.pop_front();
    }
    job->SetStop();
    job->WaitForEnd();
    delete job;
  }
}

extern "C" {

VESK_API int64_t Vesk_Upload(const char* name, const char* path, int64_t size) {
  const std::string strName = name != nullptr ? name : "";
  const std::string strPath = path != nullptr ? path : "";
  const uint64_t nSize = static_cast<uint64_t>(size);
  g_libLog.Write("Upload() Start:" + strName);
  g_nLastDownloadError = -1;  // the upload is the host's latest transfer now
  SetupMark setup;
  HideReplacedUpload(strName, strPath, nSize);
  CallGuard callGuard(UploadCallLock());
  const CreateAnswer created = CreateUploader(strName, strPath, nSize);
  g_bUploadHidden = false;
  if (created == CreateAnswer::kExisting) return ContinueExistingUpload(setup, callGuard);
  CUpload* job = g_pUpload.load();
  if (job == nullptr) {
    callGuard.unlock();
    vesk::platform::SleepMilliseconds(500);
    return 0;
  }
  const RegisterAnswer answer = RegisterUpload(strName, strPath, nSize);
  if (answer != RegisterAnswer::kRegistered) return EndUnregistered(answer, job, callGuard);
  return RunRegisteredJob(job, setup, callGuard);
}

VESK_API int64_t Vesk_GetUploadSize(void) {
  return ReadCurrentUpload([](CUpload& job) { return static_cast<int64_t>(job.UploadedData()); });
}

VESK_API int64_t Vesk_UploadSkipSize(void) {
  return ReadCurrentUpload([](CUpload& job) { return static_cast<int64_t>(job.SkipSize()); });
}

}  // extern "C"

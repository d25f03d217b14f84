// Download calls: the blocking Vesk_Download, the download getters, and the calls shared with uploads
// (set state, stop, close). Jobs are created, parked, taken up again and destroyed here.
//
// Lifetime rules: a job leaves g_pDownload (and the parked list) under g_csLibrary before it is stopped and
// freed; freeing waits until the job has finished, until no host thread is inside a call on it outside the
// lock, and (for Vesk_Close and Vesk_SetStop) until the blocking call has returned. No wait holds
// g_csLibrary, and every wait is bounded.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "api/job_codes.h"
#include "api/session_state.h"
#include "api/upload_side.h"
#include "control/download_info.h"
#include "control/error_record.h"
#include "control/error_report.h"
#include "control/reply_message.h"
#include "download/download.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "platform/settings.h"
#include "vesk/vesk.h"

namespace {

// Longest wait for a job to reach its end, or for the blocking call to return. The job's own waits are all
// bounded well inside this; a job still running after it is left allocated rather than freed under its threads.
constexpr int kFinishWaitMs = 10 * 60 * 1000;

void LibLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void LibLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = vesk::platform::FormatTextList(format, arguments);
  va_end(arguments);
  g_libLog.Write(text);
}

using Clock = DownloadInbox::Clock;

Clock::time_point FinishDeadline() { return Clock::now() + std::chrono::milliseconds(kFinishWaitMs); }

bool JobRunning(CDownload* job) { return !job->IsFinished() || job->GetJobState() == JobState::kDownloading; }

// The blocking download call's done mark, with the wake-up of those who wait for it. Each call takes the
// next number when it begins and hands it to g_nCallsEnded when it returns: a stop waits for the call it
// stopped only, never for one the host begins after it.
std::mutex g_csCallDone;
std::condition_variable g_cvCallDone;
uint64_t g_nCallsBegun = 0;  // under g_csCallDone
uint64_t g_nCallsEnded = 0;  // under g_csCallDone

// While a download call has no job of its own to pause (it is finding, replacing or making it: the current
// job, if any, is not yet the call's), a stop the host raises is kept and applied as soon as the call has its
// job, so that a stop at any moment of the call is honoured. All under g_csLibrary.
bool g_bDownloadCallRunning = false;
bool g_bStopWhenJobReady = false;
CDownload* g_pCallJob = nullptr;  // the running call's job, once it has one

// Marks the call's start (done false) or end (done true) and wakes whoever waits for the end.
void SetCallDone(bool done) {
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    g_bDownloadCallRunning = !done;
    g_bStopWhenJobReady = false;
    g_pCallJob = nullptr;
    std::lock_guard<std::mutex> lock(g_csCallDone);
    g_bDownloadCallDone = done;
    if (done) {
      g_nCallsEnded = g_nCallsBegun;
    } else {
      ++g_nCallsBegun;
    }
  }
  g_cvCallDone.notify_all();
}

// The number of the download call running now, 0 when none runs. Read under g_csLibrary together with the
// stop it goes with, so that the call it names is the call the stop reached.
uint64_t RunningCall() {
  std::lock_guard<std::mutex> lock(g_csCallDone);
  return g_nCallsBegun != g_nCallsEnded ? g_nCallsBegun : 0;
}

// True when a stop is kept for the running call (which has no job of its own yet); false when the stop is
// for the current job, or for the upload side.
// *call is the running call's number (0: none).
bool KeepStopForCall(uint64_t* call) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  *call = RunningCall();
  if (!g_bDownloadCallRunning || g_pCallJob != nullptr) return false;
  g_bStopWhenJobReady = true;
  return true;
}

// The call has its job: a stop kept meanwhile pauses it now. True when there was one.
bool ApplyKeptStop();

// True when the host's pause or stop is the upload's although a download job is current: no download call
// runs (the download job is paused or ended) and an upload call does.
bool UploadHasTheHost() {
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (g_bDownloadCallRunning || g_pDownload.load() == nullptr) return false;
  }
  return UploadCallActive();
}

// Until the blocking call numbered call has returned (at once for 0), for at most kFinishWaitMs; a call the
// host begins afterwards is not waited for. Holds no library lock.
bool WaitForCallEnd(uint64_t call) {
  std::unique_lock<std::mutex> lock(g_csCallDone);
  return g_cvCallDone.wait_until(lock, FinishDeadline(), [call] { return g_nCallsEnded >= call; });
}

// Waits until the job has reached its end, for at most kFinishWaitMs; with logWhileWaiting one "%d/%d"
// line (finished mark, state) each time the job is seen still running.
bool WaitForEnd(CDownload* job, bool logWhileWaiting) {
  const auto deadline = FinishDeadline();
  for (;;) {
    if (!JobRunning(job)) return true;
    if (logWhileWaiting) LibLog("%d/%d", job->IsFinished() ? 1 : 0, HostStateCode(job->GetJobState()));
    if (job->WaitUntil(deadline, [job] { return !JobRunning(job); })) return true;
    if (Clock::now() >= deadline) return false;
  }
}

// Stops a job that no list holds any more, waits for its end and frees it.
void StopAndFree(CDownload* job, bool logWhileWaiting) {
  if (job == nullptr) return;
  job->SetStop();
  const bool ended = WaitForEnd(job, logWhileWaiting);
  const bool unused = job->WaitUntil(FinishDeadline(), [job] { return job->HostUsers() <= 0; });
  if (ended && unused) delete job;
}

// Takes the current job off g_pDownload (under g_csLibrary), then stops it, waits for its end and frees it.
void DestroyDownloader() {
  CDownload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = g_pDownload.exchange(nullptr);
  }
  StopAndFree(job, false);
}

// Keeps the failed job's error for the error getter, then destroys the job.
void DestroyFailedDownloader(CDownload* job) {
  if (job != nullptr) g_nLastDownloadError = DownloadErrorResult(job->GetJobState(), job->ErrorCode());
  DestroyDownloader();
}

// Whether the call goes on with a job that was there (current or parked) or with a new one.
enum class Created { kExisting, kNew };

// Makes the job for fileNo current: the current one when it is that file's and can still run, else a
// parked one of that file, else a new job (a paused current job of another file is parked first, any other
// is destroyed).
Created CreateDownloader(int64_t fileNo) {
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (CDownload* current = g_pDownload.load()) {
      if (current->FileNo() == fileNo && fileNo != 0) {
        // A job that has ended paused cannot run again: it is replaced by a new one (which resumes from
        // what is on disk when asked to).
        if (!(current->IsFinished() && current->GetJobState() == JobState::kPaused)) return Created::kExisting;
      } else if (current->GetJobState() == JobState::kPaused && !current->IsFinished()) {
        g_pausedDownloads.push_back(current);
        g_pDownload = nullptr;
      }
    }
    if (g_pDownload.load() == nullptr) {
      for (auto it = g_pausedDownloads.begin(); it != g_pausedDownloads.end(); ++it) {
        if ((*it)->FileNo() == fileNo && fileNo != 0) {
          g_pDownload = *it;
          g_pausedDownloads.erase(it);
          return Created::kExisting;
        }
      }
    }
  }
  DestroyDownloader();
  auto* job = new CDownload(vesk::platform::LogFolder());
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  g_pDownload = job;
  return Created::kNew;
}

// Fetches the description of fileNo for the current job, logging in again once on "login error".
bool SetDownloadFileNo(CDownload* job, int64_t fileNo) {
  LibLog("SetDownloadFileNo()-Start:%" PRId64, fileNo);
  if (fileNo == 0) {
    ErrorRecord record;
    record.nPart = kErrorPartDownload;
    record.SetError(0, 0, ErrorCode::kNoFileNumber, "FileNo is NULL");
    SendErrorReport(record, g_settings.SendErrorLog);
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto info = std::make_unique<DownloadFileInfo>();
    {
      CDownloadInfo request;
      if (request.Request(fileNo, info.get())) {
        job->SetDownloadData(std::move(info));
        LibLog("SetDownloadFileNo()-End:true");
        return true;
      }
    }
    if (attempt > 0 || info->nResult != 0 || MessageOf(info->sMessage) != ReplyMessage::kLoginError) break;
    if (Vesk_Login(vesk::platform::FallbackId().c_str(), vesk::platform::FallbackPassword().c_str()) != 1)
      return false;
  }
  LibLog("SetDownloadFileNo()-End:Fail");
  return false;
}

// Runs a getter on the current job (none while it is hidden) outside the library lock: the job cannot be
// freed meanwhile.
template <typename Action>
void WithCurrentJob(Action action) {
  CDownload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = ShownDownload();
    if (job == nullptr) return;
    job->EnterHostCall();
  }
  action(*job);
  job->LeaveHostCall();
}

// Pauses or resumes the current job: its switches under the library lock, its report after it. With call,
// *call is the number of the download call running as the switches change (0: none).
void PauseOrResume(JobState state, uint64_t* call = nullptr) {
  CDownload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (call != nullptr) *call = RunningCall();
    job = g_pDownload.load();
    if (job == nullptr || !job->ApplyPauseState(state)) return;
    job->EnterHostCall();
  }
  job->SendPauseReport(state);
  job->LeaveHostCall();
}

bool ApplyKeptStop() {
  bool kept = false;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    g_pCallJob = g_pDownload.load();
    kept = g_bStopWhenJobReady;
    g_bStopWhenJobReady = false;
  }
  if (kept) PauseOrResume(JobState::kPaused);
  return kept;
}

// Waits while the job runs: until it is paused (true: the call returns with the job current) or it has
// reached its end. The job wakes the wait at each change of its state and of its end mark.
bool WaitForJob(CDownload* job) {
  bool paused = false;
  const auto settled = [job, &paused] {
    const JobState state = job->GetJobState();
    paused = state == JobState::kPaused;
    return paused || (job->IsFinished() && state != JobState::kDownloading);
  };
  while (!job->WaitUntil(Clock::now() + std::chrono::seconds(1), settled)) {
  }
  return paused;
}

// Hides the current job from the getters unless CreateDownloader will keep it as the call's job.
void HideReplacedJob(int64_t fileNo) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CDownload* current = g_pDownload.load();
  g_bDownloadHidden = current != nullptr && !(current->FileNo() == fileNo && fileNo != 0 &&
                                              !(current->IsFinished() && current->GetJobState() == JobState::kPaused));
}

// Ends a call that leaves its job paused and current; false.
bool EndPausedCall(int64_t fileNo) {
  LibLog("Vesk_Download()-Pause:%" PRId64 ":%d", fileNo, HostStateCode(JobState::kPaused));
  SetCallDone(true);
  return false;
}

// The call on a job that was already there: a paused one is resumed and waited for (unless a stop came
// first), a complete one reported and destroyed, a failed one destroyed. The call's result.
bool ContinueExistingJob(int64_t fileNo, bool stopped) {
  CDownload* job = g_pDownload.load();
  JobState state = job != nullptr ? job->GetJobState() : JobState::kCreated;
  // Stopped before it was taken up again: it stays paused.
  if (job != nullptr && state == JobState::kPaused && stopped) return EndPausedCall(fileNo);
  if (job != nullptr && state == JobState::kPaused) {
    PauseOrResume(JobState::kDownloading);
    if (WaitForJob(job)) return EndPausedCall(fileNo);
    state = job->GetJobState();
  }
  if (state == JobState::kComplete) {
    LibLog("Vesk_Download()-Complete:%" PRId64, fileNo);
    SetCallDone(true);
    DestroyDownloader();
    return true;
  }
  if (state == JobState::kFailed) {
    SetCallDone(true);
    DestroyFailedDownloader(job);
    return false;
  }
  LibLog("Vesk_Download()-Complete:%" PRId64 ":%d", fileNo, job != nullptr ? HostStateCode(state) : 0);
  SetCallDone(true);
  return false;
}

// Hands a new job what it needs before it starts: the working folder, the login's settings and the
// library's own settings.
void ConfigureJob(CDownload* job) {
  DownloadJobSettings settings;
  settings.strWorkFolder = JobWorkFolder();
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    settings.settings = g_settings;
  }
  settings.bVerifyPieces = vesk::platform::VerifyPieces();
  settings.nMaxRate = vesk::platform::MaxDownloadRate();
  settings.nDiskRate = vesk::platform::FaultDiskRate();
  job->Configure(settings);
}

// Ends a call whose new job could not start: destroyed (its error kept) after the fixed pause the host has
// always seen there; false.
bool EndUnstartedCall(CDownload* job) {
  DestroyFailedDownloader(job);
  vesk::platform::SleepMilliseconds(500);
  SetCallDone(true);
  return false;
}

// Ends a call whose job has run: a failed one destroyed with its error kept, a complete one destroyed, a
// paused one kept current. True when the file is complete.
bool EndRunCall(CDownload* job) {
  const JobState state = job->GetJobState();
  const bool complete = state == JobState::kComplete;
  if (!complete && state == JobState::kFailed) {
    DestroyFailedDownloader(job);
    SetCallDone(true);
    return false;
  }
  if (!complete) {
    const int error = errno;
    LibLog("Download Fail: %s", std::strerror(error));
  }
  LibLog("Vesk_Download()-End:%s:%d:%d", complete ? "true" : "false", 1, HostStateCode(state));
  if (state != JobState::kPaused) {
    DestroyDownloader();
  } else {
    // A paused call returns after the fixed pause the host has always seen there (a host that asked for
    // the stop has that long to ask again, for a close); a complete or failed download returns at once.
    vesk::platform::SleepMilliseconds(100);
  }
  SetCallDone(true);
  return complete;
}

}  // namespace

extern "C" {

VESK_API bool Vesk_Download(const char* folderText, const char* fileNameText, int64_t fileNo, int resume) {
  const std::string folder = folderText != nullptr ? folderText : "";
  const std::string fileName = fileNameText != nullptr ? fileNameText : "";
  LibLog("Vesk_Download()-Start:%s:%s:%" PRId64, folder.c_str(), fileName.c_str(), fileNo);
  SetCallDone(false);
  g_nLastDownloadError = -1;
  HideReplacedJob(fileNo);
  const Created created = CreateDownloader(fileNo);
  g_bDownloadHidden = false;
  const bool stopped = ApplyKeptStop();
  if (created == Created::kExisting) return ContinueExistingJob(fileNo, stopped);

  CDownload* job = g_pDownload.load();
  LibLog("CreateDownloader()-End");
  if (!SetDownloadFileNo(job, fileNo)) {
    LibLog("SetDownloadFileNo()-Fail");
    job->MarkFinished();
    return EndUnstartedCall(job);
  }
  LibLog("SetDownloadFileNo()-End");
  ConfigureJob(job);
  LibLog("StartDownload()-start");
  if (!job->StartDownload(folder, fileName, resume != 0)) {
    LibLog("StartDownload()-end:fail");
    return EndUnstartedCall(job);
  }
  LibLog("StartDownload()-end");
  WaitForJob(job);
  return EndRunCall(job);
}

VESK_API int64_t Vesk_GetDownloadSize(void) {
  if (g_pDownload.load() == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CDownload* job = ShownDownload();
  return job != nullptr ? static_cast<int64_t>(job->Downloaded()) : 0;
}

VESK_API int64_t Vesk_GetDownloadSizeForServerType(int type) {
  int64_t result = 0;
  WithCurrentJob([&](CDownload& job) { result = job.SizeForServerType(type); });
  return result;
}

VESK_API int64_t Vesk_GetDownloadTime(void) {
  int64_t result = 0;
  WithCurrentJob([&](CDownload& job) { result = job.DownloadTime(); });
  return result;
}

VESK_API int64_t Vesk_GetDownloadAvgSpeed(void) {
  int64_t result = 0;
  WithCurrentJob([&](CDownload& job) { result = job.AverageSpeed(); });
  return result;
}

VESK_API int Vesk_GetDownloadThreadCount(void) {
  int result = 0;
  WithCurrentJob([&](CDownload& job) { result = static_cast<int>(job.ThreadCount()); });
  return result;
}

VESK_API int64_t Vesk_GetDownloadSkipSize(void) {
  int64_t result = 0;
  WithCurrentJob([&](CDownload& job) { result = static_cast<int64_t>(job.SkipSize()); });
  return result;
}

VESK_API void Vesk_SetState(int state) {
  const bool uploadWord = state == HostStateCode(JobState::kPaused) || state == HostStateCode(JobState::kResumed);
  if (uploadWord && UploadHasTheHost()) {
    UploadSideSetState(state);
    return;
  }
  bool downloadSide = false;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    CDownload* job = g_pDownload.load();
    downloadSide = job != nullptr;
    if (job != nullptr && state != static_cast<int>(JobState::kDownloading) &&
        state != static_cast<int>(JobState::kPaused)) {
      JobState stored = JobState::kCreated;
      if (JobStateFromHost(state, &stored) && job->HasDescription()) job->SetJobState(stored);
      return;
    }
  }
  if (downloadSide) {
    PauseOrResume(static_cast<JobState>(state));
    return;
  }
  UploadSideSetState(state);
}

VESK_API void Vesk_SetStop(void) {
  uint64_t call = 0;
  const bool kept = KeepStopForCall(&call);
  if (!kept && g_pDownload.load() == nullptr && g_pUpload.load() == nullptr && !UploadCallSettingUp()) return;
  LibLog("Stop");
  if (kept) {
    // Until the blocking call has returned (paused by the kept stop); bounded.
    WaitForCallEnd(call);
    return;
  }
  if (g_pDownload.load() == nullptr || UploadHasTheHost()) {
    UploadSideStop();
    return;
  }
  PauseOrResume(JobState::kPaused, &call);
  // Until the blocking call it paused has returned (with the pause result); bounded.
  WaitForCallEnd(call);
}

VESK_API void Vesk_Close(void) {
  CDownload* job = nullptr;
  uint64_t call = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = g_pDownload.exchange(nullptr);
    call = RunningCall();
  }
  if (job != nullptr) {
    job->SetStop();
    // The blocking call still polls the job: it is freed only once that call has returned.
    WaitForEnd(job, false);
    WaitForCallEnd(call);
    StopAndFree(job, true);
  }
  for (;;) {
    CDownload* parked = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
      if (g_pausedDownloads.empty()) break;
      parked = g_pausedDownloads.front();
      g_pausedDownloads.pop_front();
    }
    StopAndFree(parked, true);
  }
  UploadSideClose();
  LibLog("Vesk_Close() End");
  g_libLog.Close();
}

}  // extern "C"

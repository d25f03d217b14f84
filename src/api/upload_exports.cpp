// Upload calls, and the upload side of set state, stop and close.
#include <mutex>
#include <string>

#include "api/job_codes.h"
#include "api/session_state.h"
#include "api/upload_jobs.h"
#include "api/upload_side.h"
#include "platform/clock.h"
#include "upload/upload.h"
#include "vesk/vesk.h"

namespace {

enum class WaitResult { kEnded, kPaused, kGone };

// Polls (10 ms) until the job has ended or is paused. The job is looked at under g_csLibrary and only
// while it is still current: a close on another thread may take it away and destroy it meanwhile.
WaitResult WaitForJob(CUpload* job) {
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
      if (g_pUpload.load() != job) return WaitResult::kGone;
      if (MapStateCode(job->RegistrationState()) == 4) return WaitResult::kPaused;
      if (job->HasEnded()) return WaitResult::kEnded;
    }
    vesk::platform::SleepMilliseconds(10);
  }
}

// The file number when the job is complete, else 0.
int64_t JobResult(CUpload* job) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  if (g_pUpload.load() != job) return 0;
  if (MapStateCode(job->RegistrationState()) != 5) return 0;
  return job->ResultFileNo();
}

template <typename Read>
int64_t ReadCurrentUpload(Read read) {
  // Under the library lock: a job leaves g_pUpload under it before it is destroyed.
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CUpload* job = ShownUpload();
  return job != nullptr ? read(*job) : 0;
}

}  // namespace

void UploadSideSetState(int state) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CUpload* job = g_pUpload.load();
  if (job == nullptr) return;
  if (state == 3) job->Resume();
  if (state == 4) job->Pause();
}

bool UploadSideStop() {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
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
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    // Hidden unless CreateUploader will take it up again as the call's job.
    const CUpload* current = g_pUpload.load();
    g_bUploadHidden = current != nullptr && !(current->HasIdentity(strName, strPath, nSize) &&
                                              MapStateCode(current->RegistrationState()) == 4);
  }
  std::unique_lock<std::recursive_mutex> callGuard(UploadCallLock());
  const CreateAnswer created = CreateUploader(strName, strPath, nSize);
  g_bUploadHidden = false;
  if (created == CreateAnswer::kExisting) {
    CUpload* job = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
      job = g_pUpload.load();
      if (job != nullptr) job->Resume();
    }
    callGuard.unlock();
    if (job == nullptr || WaitForJob(job) != WaitResult::kEnded) return 0;
    const int64_t result = JobResult(job);
    callGuard.lock();
    if (g_pUpload.load() == job) DestroyUploader();
    return result;
  }
  CUpload* job = g_pUpload.load();
  if (job == nullptr) {
    callGuard.unlock();
    vesk::platform::SleepMilliseconds(500);
    return 0;
  }
  switch (RegisterUpload(strName, strPath, nSize)) {
    case RegisterAnswer::kExists: {
      const int64_t result = job->ResultFileNo();
      DestroyUploader();
      callGuard.unlock();
      vesk::platform::SleepMilliseconds(500);
      return result;
    }
    case RegisterAnswer::kFailed:
      callGuard.unlock();
      vesk::platform::SleepMilliseconds(500);
      return 0;
    case RegisterAnswer::kRegistered:
      break;
  }
  job->SetWorkFolder(g_strWorkFolder);
  job->SetSendErrorLog(g_settings.SendErrorLog);
  const bool started = job->StartUpload();
  callGuard.unlock();
  if (!started) return 0;
  if (WaitForJob(job) != WaitResult::kEnded) return 0;
  return JobResult(job);
}

VESK_API int64_t Vesk_GetUploadSize(void) {
  return ReadCurrentUpload([](CUpload& job) { return static_cast<int64_t>(job.m_nUploadedData.load()); });
}

VESK_API int64_t Vesk_UploadSkipSize(void) {
  return ReadCurrentUpload([](CUpload& job) { return static_cast<int64_t>(job.m_nSkipSize.load()); });
}

}  // extern "C"

// Download calls: the blocking Vesk_Download, the download getters, and the calls shared with uploads
// (set state, stop, close). Jobs are created, parked, taken up again and destroyed here.
//
// Lifetime rules: a job leaves g_pDownload (and the parked list) under g_csLibrary before it is stopped and
// freed; freeing waits until the job has finished, until no host thread is inside a call on it outside the
// lock, and (for Vesk_Close and Vesk_SetStop) until the blocking call has returned. No wait holds
// g_csLibrary, and every wait is bounded.
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "api/session_state.h"
#include "api/upload_side.h"
#include "control/download_info.h"
#include "control/error_record.h"
#include "control/error_report.h"
#include "download/download.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "vesk/vesk.h"

namespace {

// Longest wait for a job to reach its end, or for the blocking call to return. The job's own waits are all
// bounded well inside this; a job still running after it is left allocated rather than freed under its threads.
constexpr int kFinishWaitMs = 10 * 60 * 1000;

void LibLog(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void LibLog(const char* format, ...) {
  char text[2048];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  g_libLog.Write(text);
}

// Waits in steps of stepMs while condition holds, for at most kFinishWaitMs; true when it stopped holding.
template <typename Condition>
bool WaitWhile(Condition condition, int stepMs) {
  for (int waited = 0; condition(); waited += stepMs) {
    if (waited >= kFinishWaitMs) return false;
    vesk::platform::SleepMilliseconds(stepMs);
  }
  return true;
}

// Stops a job that no list holds any more, waits for its end and frees it.
void StopAndFree(CDownload* job, bool logWhileWaiting) {
  if (job == nullptr) return;
  job->SetStop();
  const bool ended = WaitWhile(
      [job, logWhileWaiting] {
        const bool running = !job->m_bFinished || job->GetJobState() == 2;
        if (running && logWhileWaiting)
          LibLog("%d/%d", job->m_bFinished ? 1 : 0, static_cast<int>(job->GetJobState()));
        return running;
      },
      10);
  const bool unused = WaitWhile([job] { return job->m_nHostUsers > 0; }, 1);
  if (ended && unused) delete job;
}

void DestroyDownloader() {
  CDownload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = g_pDownload.exchange(nullptr);
  }
  StopAndFree(job, false);
}

enum class Created { kExisting, kNew };

Created CreateDownloader(int64_t fileNo) {
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (CDownload* current = g_pDownload.load()) {
      if (current->m_nFileNo == fileNo && fileNo != 0) {
        // A job that has ended paused cannot run again: it is replaced by a new one (which resumes from
        // what is on disk when asked to).
        if (!(current->m_bFinished && current->GetJobState() == 4)) return Created::kExisting;
      } else if (current->GetJobState() == 4 && !current->m_bFinished) {
        g_pausedDownloads.push_back(current);
        g_pDownload = nullptr;
      }
    }
    if (g_pDownload.load() == nullptr) {
      for (auto it = g_pausedDownloads.begin(); it != g_pausedDownloads.end(); ++it) {
        if ((*it)->m_nFileNo == fileNo && fileNo != 0) {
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
    record.SetError(0, 0, 17, "FileNo is NULL");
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
    if (attempt > 0 || info->nResult != 0 || info->sMessage != "login error") break;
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
    ++job->m_nHostUsers;
  }
  action(*job);
  --job->m_nHostUsers;
}

// Pauses (4) or resumes (2) the current job: its switches under the library lock, its report after it.
void PauseOrResume(int32_t state) {
  CDownload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = g_pDownload.load();
    if (job == nullptr || !job->ApplyPauseState(state)) return;
    ++job->m_nHostUsers;
  }
  job->SendPauseReport(state);
  --job->m_nHostUsers;
}

// Waits while the job runs; true when it paused (the call returns with the job current).
bool WaitForJob(CDownload* job) {
  for (;;) {
    const int32_t state = job->GetJobState();
    if (state == 4) return true;
    if (job->m_bFinished && state != 2) return false;
    vesk::platform::SleepMilliseconds(10);
  }
}

}  // namespace

extern "C" {

VESK_API bool Vesk_Download(const char* folderText, const char* fileNameText, int64_t fileNo, int resume) {
  const std::string folder = folderText != nullptr ? folderText : "";
  const std::string fileName = fileNameText != nullptr ? fileNameText : "";
  LibLog("Vesk_Download()-Start:%s:%s:%" PRId64, folder.c_str(), fileName.c_str(), fileNo);
  g_bDownloadCallDone = false;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    // Hidden unless CreateDownloader will keep it as the call's job.
    CDownload* current = g_pDownload.load();
    g_bDownloadHidden = current != nullptr && !(current->m_nFileNo == fileNo && fileNo != 0 &&
                                                !(current->m_bFinished && current->GetJobState() == 4));
  }
  const Created created = CreateDownloader(fileNo);
  g_bDownloadHidden = false;
  if (created == Created::kExisting) {
    CDownload* job = g_pDownload.load();
    int32_t state = job != nullptr ? job->GetJobState() : 0;
    if (job != nullptr && state == 4) {
      PauseOrResume(2);
      for (;;) {
        if (job->GetJobState() == 4) {
          LibLog("Vesk_Download()-Pause:%" PRId64 ":%d", fileNo, 4);
          g_bDownloadCallDone = true;
          return false;
        }
        if (job->m_bFinished && job->GetJobState() != 2) break;
        vesk::platform::SleepMilliseconds(10);
      }
      state = job->GetJobState();
    }
    if (state == 5) {
      LibLog("Vesk_Download()-Complete:%" PRId64, fileNo);
      g_bDownloadCallDone = true;
      DestroyDownloader();
      return true;
    }
    if (state == 6) {
      g_bDownloadCallDone = true;
      DestroyDownloader();
      return false;
    }
    LibLog("Vesk_Download()-Complete:%" PRId64 ":%d", fileNo, static_cast<int>(state));
    g_bDownloadCallDone = true;
    return false;
  }

  CDownload* job = g_pDownload.load();
  LibLog("CreateDownloader()-End");
  if (!SetDownloadFileNo(job, fileNo)) {
    LibLog("SetDownloadFileNo()-Fail");
    job->m_bFinished = true;
    DestroyDownloader();
    vesk::platform::SleepMilliseconds(500);
    g_bDownloadCallDone = true;
    return false;
  }
  LibLog("SetDownloadFileNo()-End");
  DownloadJobSettings settings;
  settings.strWorkFolder = g_strWorkFolder;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    settings.settings = g_settings;
  }
  settings.bVerifyPieces = vesk::platform::VerifyPieces();
  job->Configure(settings);
  LibLog("StartDownload()-start");
  if (!job->StartDownload(folder, fileName, resume != 0)) {
    LibLog("StartDownload()-end:fail");
    DestroyDownloader();
    vesk::platform::SleepMilliseconds(500);
    g_bDownloadCallDone = true;
    return false;
  }
  LibLog("StartDownload()-end");
  WaitForJob(job);
  const int32_t state = job->GetJobState();
  const bool complete = state == 5;
  if (!complete && state == 6) {
    DestroyDownloader();
    g_bDownloadCallDone = true;
    return false;
  }
  if (!complete) {
    const int error = errno;
    LibLog("Download Fail: %s", std::strerror(error));
  }
  LibLog("Vesk_Download()-End:%s:%d:%d", complete ? "true" : "false", 1, static_cast<int>(state));
  if (state != 4) DestroyDownloader();
  vesk::platform::SleepMilliseconds(100);
  g_bDownloadCallDone = true;
  return complete;
}

VESK_API int64_t Vesk_GetDownloadSize(void) {
  if (g_pDownload.load() == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CDownload* job = ShownDownload();
  return job != nullptr ? static_cast<int64_t>(job->m_nDownloaded.load()) : 0;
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
  WithCurrentJob([&](CDownload& job) { result = static_cast<int>(job.m_nThreadCount.load()); });
  return result;
}

VESK_API int64_t Vesk_GetDownloadSkipSize(void) {
  int64_t result = 0;
  WithCurrentJob([&](CDownload& job) { result = static_cast<int64_t>(job.m_nSkipSize.load()); });
  return result;
}

VESK_API void Vesk_SetState(int state) {
  bool downloadSide = false;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    CDownload* job = g_pDownload.load();
    downloadSide = job != nullptr;
    if (job != nullptr && state != 2 && state != 4) {
      if ((state == 1 || state == 3 || state == 5 || state == 6) && job->HasDescription()) job->SetJobState(state);
      return;
    }
  }
  if (downloadSide) {
    PauseOrResume(state);
    return;
  }
  UploadSideSetState(state);
}

VESK_API void Vesk_SetStop(void) {
  if (g_pDownload.load() == nullptr && g_pUpload.load() == nullptr) return;
  LibLog("Stop");
  if (g_pDownload.load() == nullptr) {
    UploadSideStop();
    return;
  }
  PauseOrResume(4);
  // Until the blocking call has returned (with the pause result); bounded.
  WaitWhile([] { return !g_bDownloadCallDone.load(); }, 1);
}

VESK_API void Vesk_Close(void) {
  CDownload* job = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    job = g_pDownload.exchange(nullptr);
  }
  if (job != nullptr) {
    job->SetStop();
    // The blocking call still polls the job: it is freed only once that call has returned.
    WaitWhile([job] { return !job->m_bFinished || job->GetJobState() == 2; }, 10);
    WaitWhile([] { return !g_bDownloadCallDone.load(); }, 1);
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

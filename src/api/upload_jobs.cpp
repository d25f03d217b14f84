/*
 * Keeps one upload job current in g_pUpload and paused jobs of other files in g_pausedUploads. An
 * upload call first runs CreateUploader, which finds a paused job again or makes a new one; for a
 * new one RegisterUpload then asks the control server and fills the current job from the reply.
 * The pointer and the list change under g_csLibrary, while waiting for a job's threads and
 * deleting it happen outside the lock taken here, so other calls are not held up meanwhile.
 */
#include "api/upload_jobs.h"

#include <new>
#include <vector>

#include "api/session_state.h"
#include "control/reply_message.h"
#include "control/upload_info.h"
#include "platform/file.h"
#include "platform/md5.h"
#include "platform/settings.h"
#include "platform/xml_document.h"
#include "transfer/job_inbox.h"
#include "upload/upload.h"
#include "vesk/vesk.h"

namespace {

// Takes the current job off g_pUpload; its state as the host saw it goes to *state.
CUpload* TakeCurrent(JobState* state) {
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  CUpload* job = g_pUpload.load();
  if (job != nullptr && state != nullptr) *state = job->GetJobState();
  g_pUpload = nullptr;
  // A WaitForJob still waiting on this job looks again, finds g_pUpload changed and returns kGone
  // instead of using a job about to be deleted.
  UploadCallSignal().Wake();
  return job;
}

void DestroyCurrent() {
  JobState state = JobState::kCreated;
  CUpload* job = TakeCurrent(&state);
  if (job == nullptr) return;
  g_libLog.Write("DestroyUploader():" + std::to_string(static_cast<int>(state)));
  if (state == JobState::kResumed || state == JobState::kPaused) job->SetStop();
  job->WaitForEnd();
  delete job;
}

}  // namespace

JobSignal& UploadCallSignal() {
  static JobSignal signal;
  return signal;
}

std::recursive_mutex& UploadCallLock() {
  static std::recursive_mutex lock;
  return lock;
}

void StopAndDestroy(CUpload* job) {
  if (job == nullptr) return;
  if (!job->HasFinalState()) job->SetStop();
  job->WaitForEnd();
  delete job;
}

void DestroyUploader() {
  DestroyCurrent();
  g_libLog.Close();
}

CreateAnswer CreateUploader(const std::string& name, const std::string& path, uint64_t size) {
  // Filled under g_csLibrary but destroyed after its release, because StopAndDestroy waits for the
  // job's threads.
  std::vector<CUpload*> ended;
  CUpload* parked = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    if (CUpload* current = g_pUpload.load()) {
      const JobState state = current->GetJobState();
      const bool same = current->HasIdentity(name, path, size);
      if (same && state == JobState::kPaused) return CreateAnswer::kExisting;
      if (!same && state == JobState::kPaused) {
        // Parking clears g_pUpload, so the destroy calls further down find no current job and the
        // paused one survives.
        g_pausedUploads.push_back(current);
        g_pUpload = nullptr;
        UploadCallSignal().Wake();
      }
    }
    for (auto it = g_pausedUploads.begin(); it != g_pausedUploads.end();) {
      CUpload* job = *it;
      if (!job->HasIdentity(name, path, size)) {
        ++it;
        continue;
      }
      // The first paused match with upload info ends the search. Matches in a final state met
      // before it are dropped; other matches stay parked.
      if (job->HasUploadInfo() && job->GetJobState() == JobState::kPaused) {
        parked = job;
        g_pausedUploads.erase(it);
        break;
      }
      if (!job->HasFinalState()) {
        ++it;
        continue;
      }
      ended.push_back(job);
      it = g_pausedUploads.erase(it);
    }
  }
  for (CUpload* job : ended) StopAndDestroy(job);
  if (parked != nullptr) {
    // A current job of another file that is not paused ends here rather than being overwritten.
    DestroyCurrent();
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    g_pUpload = parked;
    return CreateAnswer::kExisting;
  }
  DestroyUploader();
  // A failed allocation still answers kNew, with g_pUpload null, which Vesk_Upload tests for.
  CUpload* job = new (std::nothrow) CUpload;
  if (job != nullptr) job->SetObserver(&UploadCallSignal());
  std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
  g_pUpload = job;
  return CreateAnswer::kNew;
}

RegisterAnswer RegisterUpload(const std::string& name, const std::string& path, uint64_t size) {
  CUpload* job = g_pUpload.load();
  if (job == nullptr) return RegisterAnswer::kFailed;
  const std::string localPath = vesk::platform::TrimWhiteSpace(path);
  // Nothing of the file is read before its stamp is taken: a change from here on fails the upload.
  job->WatchSource(localPath);
  if (vesk::platform::FileSize(localPath) == 0) {
    // No piece can be cut from no bytes: refused before a file number is taken.
    const std::string text = "Upload refused: " + localPath + " is empty";
    g_libLog.Write(text);
    job->MarkEmpty(text);
    return RegisterAnswer::kEmpty;
  }
  int error = 0;
  const std::string partial = CMD5::GetString(nullptr, path, false, error);
  // Each try gets a fresh record, so nothing of a refused reply is left in the one used after the
  // login.
  auto request = [&](std::unique_ptr<UploadFileInfo>& info) {
    info = std::make_unique<UploadFileInfo>();
    info->sLocalPath = localPath;
    CUploadInfo registration;
    return registration.Request(name, partial, static_cast<int64_t>(size), info.get());
  };
  std::unique_ptr<UploadFileInfo> info;
  bool ok = request(info);
  // One login and one retry at most. When the login does not answer 1, the first reply stays in
  // info and the checks below end in kFailed.
  if (!ok && MessageOf(info->sMessage) == ReplyMessage::kLoginError &&
      Vesk_Login(vesk::platform::FallbackId().c_str(), vesk::platform::FallbackPassword().c_str()) == 1) {
    ok = request(info);
  }
  if (ok) {
    // A size of 0 from the caller leaves the size in info as it is; 5000 would replace it.
    if (size != 0) info->nSize = static_cast<int64_t>(size);
    job->SetWorkFolder(JobWorkFolder());
    job->SetUploadInfo(std::move(info));
    // Stored as the call got them, with the path untrimmed, because CreateUploader hands the same
    // unaltered values to HasIdentity when it looks for this job later.
    job->SetIdentity(name, path, size);
    return RegisterAnswer::kRegistered;
  }
  if (MessageOf(info->sMessage) == ReplyMessage::kFileExists) {
    job->MarkExisting(info->nFileNo, size, HeldFile::kComplete);
    return RegisterAnswer::kExists;
  }
  if (MessageOf(info->sMessage) == ReplyMessage::kFileUploading) {
    job->MarkExisting(info->nFileNo, size, HeldFile::kUploading);
    return RegisterAnswer::kExists;
  }
  return RegisterAnswer::kFailed;
}

// The commands of `vesk`: the transfer with its polling thread, its outcome and message, and info.
#include "vesk_commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "vesk/vesk.h"
#include "vesk_checks.h"
#include "vesk_platform.h"
#include "vesk_text.h"

namespace vesk_cli {

namespace {

// Ends the polling thread, so that no progress step follows the final figures.
void EndPolling(Transfer& t, std::thread& poller) {
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.finished.store(true);
  }
  t.wake.notify_all();
  poller.join();
}

const char* Verb(const Transfer& t) { return t.download ? "download" : "upload"; }

// Why the transfer failed, as far as the library and this machine tell.
std::string FailureCause(Session& s, int error) {
  Transfer& t = s.transfer;
  if (error == kErrorFileOpen || error == kErrorDiskSpace) {
    return LocalFileProblem(t, error) + " (error " + ErrorName(error) + ")";
  }
  if (error == kErrorSourceChanged || error == kErrorEmptyFile) {
    return Format("%s: %s (error %s)", t.path.c_str(), ErrorMeaning(error), ErrorName(error).c_str());
  }
  const LoggedCause seen = CauseInLog(s.logFolder, t.download);
  std::string cause = seen.text.empty() ? "" : seen.text + " ";
  cause += error > 0 ? "(error " + ErrorName(error) + ")" : "(no error code reported)";
  return cause + "; see the logs in " + s.logFolder;
}

// Whether a failed attempt is worth another: the network or the servers failed, not this machine, the
// arguments or the file's integrity.
bool WorthRetrying(Session& s) {
  const Transfer& t = s.transfer;
  const int error = t.lastError.load();
  const unsigned local = (1u << kErrorFileOpen) | (1u << kErrorDiskSpace);
  if ((t.errorsSeen.load() & local) != 0) return false;
  if (NetworkError(error)) return true;
  // A job whose last word carries no code (its search for a server gave up) says in its log why.
  return error == 0 && CauseInLog(s.logFolder, t.download).network;
}

// After the blocking call has returned: tells the outcome and prints the final figures.
void FinishTransfer(Session& s, bool complete, int64_t onDisk) {
  Transfer& t = s.transfer;
  const int state = Vesk_GetState();
  // An upload whose bytes the service holds already ends at once with the existing file's number, its job
  // gone or complete without ever having run; a job that uploaded its file was seen running and stays
  // current in state complete until the next upload.
  const bool existing = complete && !t.download && (state != VESK_STATE_COMPLETE || !t.sawRunning.load());
  const bool paused = !complete && !t.inProgress.load() && (state == VESK_STATE_PAUSED || s.stopRequested.load() || t.outputFailed.load());
  const char* result = complete ? "complete" : (paused ? "paused" : "failed");
  s.status = complete ? kOk : (paused ? kPaused : kFailed);
  SettleFigures(s, complete, existing);
  const int error = t.lastError.load();
  if (t.download && s.options.resume && onDisk > 0) {
    const int64_t kept = t.sample.skipped;
    Note(s, Format("resume of %s: kept %s of the %s on disk (the complete chunks at its start, each checked); "
                   "%s %s again",
                   QuotedName(t.name).c_str(), Bytes(kept).c_str(), Bytes(onDisk).c_str(),
                   Bytes(t.total - kept).c_str(), complete ? "fetched" : "to fetch"));
  }
  if (t.outputFailed.load()) {
    s.status = kOutputFailed;
    Report(s, "vesk: cannot write to standard output: %s; the %s was stopped\n", strerror(t.outputError.load()),
           Verb(t));
  }
  if (t.inProgress.load()) {
    s.status = kUploadInProgress;
    Report(s, "vesk: another upload of these bytes is in progress (as file %" PRId64 "); nothing was sent, try again "
              "once it has ended\n", t.fileNo.load());
  } else if (existing) {
    Note(s, Format("the service already holds these bytes as file %" PRId64 "; nothing was sent", t.fileNo.load()));
  } else if (paused && t.download) {
    Report(s, "vesk: paused; resume with:\n  %s\n", ResumeCommand(s).c_str());
  } else if (paused) {
    // The paused upload lives in this process only: a later run registers the file anew.
    Report(s,
           "vesk: upload of %s stopped at %.1f %%; a later run cannot continue it, the upload must start again:\n"
           "  %s\n",
           QuotedName(t.name).c_str(), t.total > 0 ? 100.0 * static_cast<double>(t.sample.done) / t.total : 0.0,
           ResumeCommand(s).c_str());
  } else if (!complete) {
    Report(s, "vesk: %s of %s failed: %s\n", Verb(t), QuotedName(t.name).c_str(), FailureCause(s, error).c_str());
  }
  s.done.store(true);  // from here on the main thread may print
  ShowTransferEnd(s, result, existing);
}

// Waits before the next attempt of --retry: false when a stop came first.
bool WaitToRetry(Session& s, int seconds) {
  std::unique_lock<std::mutex> guard(s.retryLock);
  return !s.retryWake.wait_for(guard, std::chrono::seconds(seconds), [&s] {
    return s.stopRequested.load() || s.transfer.outputFailed.load();
  });
}

// Says that an attempt failed and when the next one begins.
void AnnounceRetry(Session& s, int wait) {
  Transfer& t = s.transfer;
  const int error = t.lastError.load();
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.display == Display::kJson) {
    printf("{\"event\":\"retry\",\"command\":\"%s\",\"attempt\":%d,\"retries\":%d,\"wait\":%d,\"error\":%d,"
           "\"error_code\":\"%s\",\"error_text\":%s}\n",
           Verb(t), s.attempt + 1, s.options.retries, wait, error, ErrorCodeText(error),
           JsonText(error > 0 ? ErrorMeaning(error) : "").c_str());
    FlushOutput(t);
  }
  if (t.display == Display::kTerminal) fputs("\n", stderr);
  fprintf(stderr, "vesk: %s of %s failed: %s; trying again in %d s (attempt %d of %d)\n", Verb(t),
          QuotedName(t.name).c_str(), FailureCause(s, error).c_str(), wait, s.attempt + 1, s.options.retries + 1);
  fflush(stderr);
}

// One call of the blocking transfer function; true when the transfer is complete.
bool Attempt(Session& s, bool resume) {
  Transfer& t = s.transfer;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.finished.store(false);
    t.lastError.store(0);
    t.errorsSeen.store(0);
    t.sawRunning.store(false);
    t.sample = Sample{};
    t.recent.clear();
    t.start = std::chrono::steady_clock::now();
  }
  std::thread poller(Poll, &t);
  s.transferring.store(true);
  bool complete = false;
  if (t.download) {
    complete = Vesk_Download(t.folder.c_str(), t.name.c_str(), t.fileNo, resume ? 1 : 0);
    // A failed download's job is gone when the call returns; the library keeps its error until the next call.
    const int error = complete ? 0 : Vesk_GetError();
    if (error > 0) {
      t.lastError.store(error);
      t.errorsSeen.fetch_or(1u << error);
    }
  } else {
    const int64_t fileNo = Vesk_Upload(t.name.c_str(), t.path.c_str(), t.total);
    t.fileNo = fileNo;
    // A number with "in progress" names another upload of the same bytes: nothing was stored.
    const int error = Vesk_GetError();
    t.inProgress.store(fileNo != 0 && error == kErrorUploadInProgress);
    complete = fileNo != 0 && !t.inProgress.load();
    if (!complete && error > 0) {
      t.lastError.store(error);
      t.errorsSeen.fetch_or(1u << (error & 31));
    }
  }
  EndPolling(t, poller);
  return complete;
}

// The transfer, attempted again after a failure of the network or the servers as --retry allows.
void RunTransfer(Session& s) {
  Transfer& t = s.transfer;
  const int64_t onDisk = t.download && s.options.resume ? FileLength(t.path) : 0;
  bool complete = false;
  for (s.attempt = 1;; ++s.attempt) {
    // A download goes on from the complete chunks its earlier attempt wrote.
    complete = Attempt(s, s.options.resume || s.attempt > 1);
    const bool stopped = s.stopRequested.load() || t.outputFailed.load() || Vesk_GetState() == VESK_STATE_PAUSED;
    if (complete || stopped || s.attempt > s.options.retries || !WorthRetrying(s)) break;
    const int wait = std::min(1 << std::min(s.attempt - 1, 5), kMaxRetryWaitSeconds);
    AnnounceRetry(s, wait);
    if (!WaitToRetry(s, wait)) break;
  }
  FinishTransfer(s, complete, onDisk);
  if (complete && t.display != Display::kJson) {
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.download) {
      printf("%s\n", t.path.c_str());
    } else {
      printf("%" PRId64 "\n", t.fileNo.load());
    }
    FlushOutput(t);
  }
}

// Opens the target and holds it for this run: kOk or a status, its message reported.
int HoldDownloadTarget(Session& s) {
  const Options& o = s.options;
  const std::string& path = s.transfer.path;
  const TargetMode mode = o.force ? TargetMode::kEmpty : (o.resume ? TargetMode::kKeep : TargetMode::kCreate);
  switch (HoldTarget(path, mode)) {
    case TargetHold::kHeld:
      return kOk;
    case TargetHold::kExists:
      return CheckDownloadTarget(s, s.transfer.name);
    case TargetHold::kBusy:
      Report(s, "vesk: %s is being written by another run of vesk; it is left as it is\n", path.c_str());
      return kUsage;
    case TargetHold::kFailed:
      break;
  }
  Report(s, "vesk: cannot %s %s: %s\n", o.force ? "overwrite" : (o.resume ? "resume" : "create"), path.c_str(),
         strerror(errno));
  return kUsage;
}

}  // namespace

void RunDownload(Session& s) {
  const Options& o = s.options;
  Transfer& t = s.transfer;
  t.download = true;
  int64_t asked = 0;
  ParseNumber(o.positional[0].c_str(), 1, INT64_MAX, &asked);
  t.fileNo = asked;
  const char* remote = Vesk_GetDownloadFileName(t.fileNo);
  const std::string remoteName = remote != nullptr ? remote : "";
  t.total = Vesk_GetDownloadFileSize(t.fileNo);
  if (remote == nullptr) {
    Report(s, "vesk: file %" PRId64 " is not known to the control server\n", t.fileNo.load());
    s.status = kFailed;
    return;
  }
  t.name = o.nameGiven ? o.name : remoteName;
  if (!PlainFileName(t.name)) {
    // The name comes from the control server: it may not pick a path outside the folder.
    Report(s, "vesk: the control server names file %" PRId64 " %s, which is not a plain file name; give --name\n",
           t.fileNo.load(), QuotedName(remoteName).c_str());
    s.status = kFailed;
    return;
  }
  if (HasControlCharacters(t.name)) {
    Report(s, "vesk: the control server names file %" PRId64 " %s, which holds control characters; give --name\n",
           t.fileNo.load(), QuotedName(remoteName).c_str());
    s.status = kFailed;
    return;
  }
  s.status = CheckDownloadTarget(s, t.name);
  if (s.status != kOk) return;
  t.path = JoinPath(t.folder, t.name);
  // The check that no file is there and the file's creation are one step; the file stays held while this
  // run writes it, so that no other run truncates or writes it meanwhile.
  s.status = HoldDownloadTarget(s);
  if (s.status != kOk) return;
  RunTransfer(s);
}

void RunUpload(Session& s) {
  s.transfer.download = false;
  RunTransfer(s);
}

void RunInfo(Session& s) {
  int64_t fileNo = 0;
  ParseNumber(s.options.positional[0].c_str(), 1, INT64_MAX, &fileNo);
  const char* name = Vesk_GetDownloadFileName(fileNo);
  if (name == nullptr) {
    Report(s, "vesk: file %" PRId64 " is not known to the control server\n", fileNo);
    s.status = kFailed;
    return;
  }
  const std::string copy = name;
  const int64_t size = Vesk_GetDownloadFileSize(fileNo);
  std::lock_guard<std::mutex> guard(s.transfer.lock);
  if (s.options.json) {
    printf("{\"event\":\"info\",\"file_no\":%" PRId64 ",\"name\":%s,\"size\":%" PRId64 "}\n", fileNo,
           JsonText(copy).c_str(), size);
  } else {
    // On a terminal a name is shown as ls shows it: a newline or an escape in it cannot pass for output.
    printf("%s\t%" PRId64 "\n", OutputIsTerminal() ? QuotedName(copy).c_str() : copy.c_str(), size);
  }
  FlushOutput(s.transfer);
}

// The worker thread: login, then the command. The blocking transfer call runs here.
void Work(Session* s) {
  s->status = Login(*s);
  if (s->status == kOk) {
    const std::string& c = s->options.command;
    if (c == "login") {
      if (s->options.json) {
        std::lock_guard<std::mutex> guard(s->transfer.lock);
        printf("{\"event\":\"login\",\"id\":%s,\"result\":\"ok\"}\n", JsonText(s->id).c_str());
        FlushOutput(s->transfer);
      }
      Note(*s, "logged in as " + s->id);
    } else if (c == "info") {
      RunInfo(*s);
    } else if (c == "download") {
      RunDownload(*s);
    } else if (c == "upload") {
      RunUpload(*s);
    }
  }
  s->done.store(true);
  WakeInterruptWaiter();
}

}  // namespace vesk_cli

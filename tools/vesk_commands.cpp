// The commands of `vesk`: the transfer with its polling thread, its outcome and message, and info.
#include "vesk_commands.h"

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

// After the blocking call has returned: ends the polling thread (so that no progress step follows the final
// figures), tells the outcome and prints the final figures.
void FinishTransfer(Session& s, std::thread& poller, bool complete) {
  Transfer& t = s.transfer;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.finished.store(true);
  }
  t.wake.notify_all();
  poller.join();
  const int state = Vesk_GetState();
  // An upload whose bytes the service holds already ends at once with the existing file's number and its job
  // is gone; a job that uploaded its file stays current in state complete until the next upload.
  const bool existing = complete && !t.download && state != VESK_STATE_COMPLETE;
  const bool paused = !complete && (state == VESK_STATE_PAUSED || s.stopRequested.load());
  const char* result = complete ? "complete" : (paused ? "paused" : "failed");
  s.status = complete ? kOk : (paused ? kPaused : kFailed);
  const int error = t.lastError.load();
  if (existing) {
    Note(s, Format("the service already holds these bytes as file %" PRId64 "; nothing was sent", t.fileNo.load()));
  } else if (paused) {
    Report(s, "vesk: paused; resume with:\n  %s\n", ResumeCommand(s).c_str());
  } else if (!complete && (error == kErrorFileOpen || error == kErrorDiskSpace)) {
    Report(s, "vesk: %s of %s failed: %s (error %d, %s)\n", t.download ? "download" : "upload", t.name.c_str(),
           LocalFileProblem(t, error).c_str(), error, ErrorMeaning(error));
  } else if (!complete && error > 0) {
    Report(s, "vesk: %s of %s failed: error %d (%s)\n", t.download ? "download" : "upload", t.name.c_str(), error,
           ErrorMeaning(error));
  } else if (!complete) {
    Report(s, "vesk: %s of %s failed (state %d, no error code reported; see the logs in %s)\n",
           t.download ? "download" : "upload", t.name.c_str(), t.lastState.load(), Setting("VESK_LOG_DIR", "").c_str());
  }
  s.done.store(true);  // from here on the main thread may print
  ShowTransferEnd(s, result, existing);
}

void RunTransfer(Session& s) {
  Transfer& t = s.transfer;
  t.start = std::chrono::steady_clock::now();
  std::thread poller(Poll, &t);
  s.transferring.store(true);
  bool complete = false;
  if (t.download) {
    complete = Vesk_Download(t.folder.c_str(), t.name.c_str(), t.fileNo, s.options.resume ? 1 : 0);
    // A failed download's job is gone when the call returns; the library keeps its error until the next call.
    const int error = complete ? 0 : Vesk_GetError();
    if (error > 0) t.lastError.store(error);
  } else {
    const int64_t fileNo = Vesk_Upload(t.name.c_str(), t.path.c_str(), t.total);
    t.fileNo = fileNo;
    complete = fileNo != 0;
  }
  FinishTransfer(s, poller, complete);
  if (complete && t.display != Display::kJson) {
    if (t.download) {
      printf("%s\n", t.path.c_str());
    } else {
      printf("%" PRId64 "\n", t.fileNo.load());
    }
  }
}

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
           t.fileNo.load(), JsonText(remoteName).c_str());
    s.status = kFailed;
    return;
  }
  s.status = CheckDownloadTarget(s, t.name);
  if (s.status != kOk) return;
  t.path = JoinPath(t.folder, t.name);
  if (o.force && NameTaken(t.path)) {
    // Overwritten means emptied first: the library writes a fresh download over the file in place, and a
    // longer file would keep its tail.
    FILE* file = fopen(t.path.c_str(), "wb");
    if (file == nullptr) {
      Report(s, "vesk: cannot overwrite %s: %s\n", t.path.c_str(), strerror(errno));
      s.status = kUsage;
      return;
    }
    fclose(file);
  }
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
    printf("%s\t%" PRId64 "\n", copy.c_str(), size);
  }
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
      }
      Note(*s, "logged in as " + s->id);
    } else if (c == "info") {
      RunInfo(*s);
    } else if (c == "download") {
      RunDownload(*s);
    } else if (c == "upload") {
      s->transfer.download = false;
      RunTransfer(*s);
    }
  }
  s->done.store(true);
  WakeInterruptWaiter();
}

}  // namespace vesk_cli

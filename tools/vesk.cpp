// vesk: the command-line host of libvesk. It drives the library the way a desktop client does: the blocking
// transfer call runs on one thread, a second thread polls the getters and draws the progress, and the main
// thread waits for signals and pauses (Vesk_SetStop, on a short-lived thread of its own) or closes the
// library. Only the public interface is used (include/vesk/vesk.h); what differs between systems is in
// vesk_platform_<system>.cpp.
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vesk/vesk.h"
#include "vesk_arguments.h"
#include "vesk_checks.h"
#include "vesk_commands.h"
#include "vesk_platform.h"
#include "vesk_session.h"
#include "vesk_text.h"

using namespace vesk_cli;

namespace {

// Run log folders kept in the log folder.
constexpr int kKeptRunLogs = 20;

// Pauses the running transfer through the library's stop, on a thread of its own: Vesk_SetStop waits until
// the blocking call has returned, and the main thread must still take a second signal meanwhile.
void StopTransfer(Session& session, std::thread& stopper) {
  session.stopRequested.store(true);
  session.transfer.pausing.store(true);
  {
    std::lock_guard<std::mutex> guard(session.retryLock);
  }
  session.retryWake.notify_all();
  stopper = std::thread([] { Vesk_SetStop(); });
}

// Applies the command line's settings to this process's environment, where the library reads them.
bool ApplySettings(const Options& o) {
  bool ok = true;
  if (!o.host.empty()) ok = SetVariable("VESK_CONTROL_HOST", o.host) && ok;
  if (!o.port.empty()) ok = SetVariable("VESK_CONTROL_PORT", o.port) && ok;
  if (!o.timeout.empty()) ok = SetVariable("VESK_REQUEST_DEADLINE", o.timeout) && ok;
  if (o.rate >= 0) {
    ok = SetVariable("VESK_MAX_DOWNLOAD_RATE", std::to_string(o.rate)) && ok;
    ok = SetVariable("VESK_MAX_UPLOAD_RATE", std::to_string(o.rate)) && ok;
  }
  return ok;
}

// Checks the settings and the local file or folder of the command and takes the account: nothing when the
// run goes on, else the exit status it ends with (its end already shown).
std::optional<int> CheckRun(Session& session) {
  if (!ApplySettings(session.options)) {
    return Fail(session, kUsage, "the settings could not be put in the environment");
  }
  if (Setting("VESK_CONTROL_HOST", "").empty()) {
    return Fail(session, kUsage, "no control server: set VESK_CONTROL_HOST or give --host");
  }
  session.id = Setting("VESK_ID", "");
  if (session.id.empty()) {
    return Fail(session, kUsage, "no account: set VESK_ID (and VESK_PASSWORD, or type it at the prompt)");
  }
  session.status = CheckLocal(session);
  if (session.status != kOk) return End(session);
  session.password = Setting("VESK_PASSWORD", "");
  if (session.password.empty()) {
    session.password = PromptPassword(session.id, kInterrupted);
    if (session.password.empty()) return Fail(session, kUsage, "no password: set VESK_PASSWORD or run on a terminal");
  }
  return std::nullopt;
}

// Makes the account the library's fallback when none is configured, and gives the run a log folder of its
// own.
void SetUpLibrary(Session& session) {
  // The library logs in again by itself with its fallback account when a session has expired; without one
  // configured, that is this account. The password stays in this process's environment, which only its owner
  // can read.
  if (Setting("VESK_FALLBACK_ID", "").empty()) {
    SetVariable("VESK_FALLBACK_ID", session.id);
    SetVariable("VESK_FALLBACK_PASSWORD", session.password);
  }
  // Each run logs into a folder of its own, so that runs side by side never clear or mix each other's logs.
  // The library's default log folder is that of the host's executable, which an installed command cannot
  // write to: without VESK_LOG_DIR the run folders go into the user's state folder.
  const std::string logBase = Setting("VESK_LOG_DIR", "").empty() ? DefaultLogFolder() : Setting("VESK_LOG_DIR", "");
  if (!logBase.empty()) {
    session.logFolder = MakeRunLogFolder(logBase, kKeptRunLogs);
    if (session.logFolder.empty()) session.logFolder = logBase;
    SetVariable("VESK_LOG_DIR", session.logFolder);
  }
}

// How the progress is shown: JSON, nothing, a live terminal line or plain lines.
void ChooseDisplay(Transfer& transfer, const Options& options) {
  if (options.json) {
    transfer.display = Display::kJson;
  } else if (options.quiet) {
    transfer.display = Display::kNone;
  } else if (ErrorIsTerminal()) {
    transfer.display = Display::kTerminal;
    transfer.escapes = ErrorTerminalTakesEscapes();
  } else {
    transfer.display = Display::kPlain;
  }
}

// The main thread while the work runs: a closed standard output or the first interrupt pauses the transfer
// (on the stopper thread), a second interrupt closes the library; an interrupt before the transfer began
// leaves at once.
void WatchInterrupts(Session& session, std::thread& stopper, const std::string& workFolder) {
  Transfer& transfer = session.transfer;
  int interrupts = 0;
  bool stopping = false;
  while (!session.done.load()) {
    const bool interrupted = WaitInterrupt(1000);
    if (session.done.load()) break;
    if (!interrupted) {
      // A closed standard output stops the transfer as a pause does; the run ends with its own status.
      if (transfer.outputFailed.load() && !stopping) {
        stopping = true;
        StopTransfer(session, stopper);
      }
      continue;
    }
    ++interrupts;
    if (!session.transferring.load()) {
      // Nothing to pause yet (logging in, asking for the file): leave at once.
      fprintf(stderr, "\nvesk: interrupted\n");
      ShowPlainEnd(session, kInterrupted, "interrupted");
      RemoveWorkFolder(workFolder);
      LeaveAtOnce(kInterrupted);
    }
    if (interrupts == 1) {
      if (!stopping) {
        stopping = true;
        StopTransfer(session, stopper);
      }
      {
        std::lock_guard<std::mutex> guard(transfer.lock);
        if (transfer.display == Display::kTerminal) fputs("\n", stderr);
        if (!session.options.quiet) fprintf(stderr, "vesk: pausing (Ctrl-C again closes at once)\n");
      }
    } else if (interrupts == 2) {
      if (!session.options.quiet) fprintf(stderr, "vesk: closing\n");
      Vesk_Close();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreBrokenPipe();
  Session session;
  Options& options = session.options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed == kInfoShown) return kOk;
  if (parsed != kOk) return parsed;
  // From here on every end goes through End, which prints the JSON end event.
  if (const std::optional<int> ended = CheckRun(session)) return *ended;
  SetUpLibrary(session);
  ChooseDisplay(session.transfer, options);
  // A working folder of this run's own, removed at the end. The library keeps each job's files in a held folder
  // of its own inside it, so a working folder shared with other hosts would be safe as well.
  const std::string workFolder = MakeWorkFolder();
  Vesk_SetTempDir(workFolder.empty() ? nullptr : workFolder.c_str());

  CatchInterrupts();
  std::thread worker(Work, &session);
  std::thread stopper;
  WatchInterrupts(session, stopper, workFolder);
  worker.join();
  if (stopper.joinable()) stopper.join();
  Vesk_Close();
  RemoveWorkFolder(workFolder);
  return End(session);
}

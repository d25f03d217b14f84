// One run of the `vesk` command: its messages, the login and the end events.
#include "vesk_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vesk/vesk.h"
#include "vesk_text.h"

namespace vesk_cli {

void Report(Session& s, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  s.message += FormatList(format, arguments);
  va_end(arguments);
}

// A note that -q leaves out.
void Note(Session& s, const std::string& text) {
  if (!s.options.quiet) s.message += "vesk: " + text + "\n";
}

// The messages for the JSON end event: without the "vesk: " marks and the last line end.
std::string PlainMessage(const std::string& message) {
  std::string out;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(at, end - at);
    if (line.rfind("vesk: ", 0) == 0) line.erase(0, 6);
    out += (out.empty() ? "" : "\n") + line;
    at = end + 1;
  }
  return out;
}

const char* ResultWord(int status) {
  switch (status) {
    case kOk: return "complete";
    case kPaused: return "paused";
    case kInterrupted: return "interrupted";
    default: return "failed";
  }
}

// The end event of a run that moved no bytes (login, info, or a failure before the transfer began), once.
// status and message are passed in: the interrupt's end event is printed while the worker may still write
// the session's own.
void ShowPlainEnd(Session& s, int status, const std::string& message) {
  if (!s.options.json || s.endShown.exchange(true)) return;
  std::lock_guard<std::mutex> guard(s.transfer.lock);
  printf("{\"event\":\"end\",\"result\":\"%s\",\"status\":%d,\"error\":0,\"error_code\":\"\",\"error_text\":\"\","
         "\"command\":%s,\"message\":%s,\"logs\":%s}\n",
         ResultWord(status), status, JsonText(s.options.command).c_str(), JsonText(message).c_str(),
         JsonText(s.logFolder).c_str());
  FlushOutput(s.transfer);
}

std::string ControlAddress() {
  return Setting("VESK_CONTROL_HOST", "") + ":" + Setting("VESK_CONTROL_PORT", "8080");
}

int Login(Session& s) {
  errno = 0;
  const int result = Vesk_Login(s.id.c_str(), s.password.c_str());
  const int why = errno;  // the library tells why a login failed through errno
  // The password is not needed after this: wipe the copy.
  std::fill(s.password.begin(), s.password.end(), '\0');
  if (result == 1) return kOk;
  if (result == -1) {
    Report(s, "vesk: a newer library is required: %s\n", Vesk_GetNewVersionUrl());
    return kNewerLibrary;
  }
  const std::string address = ControlAddress();
  switch (why) {
    case EACCES:
      Report(s, "vesk: login refused for %s: wrong id or password\n", s.id.c_str());
      return kLoginRefused;
    case ENXIO:
      Report(s, "vesk: control server not reachable: unknown host %s (check --host or VESK_CONTROL_HOST)\n",
             Setting("VESK_CONTROL_HOST", "").c_str());
      return kUnreachable;
    case ECONNREFUSED:
      Report(s,
             "vesk: control server not reachable: %s refused the connection (check --port or VESK_CONTROL_PORT, "
             "and that the server runs)\n",
             address.c_str());
      return kUnreachable;
    case ETIMEDOUT:
      Report(s,
             "vesk: control server not reachable: %s did not answer in time (request deadline %s s; --timeout "
             "SECONDS changes it)\n",
             address.c_str(), Setting("VESK_REQUEST_DEADLINE", "300").c_str());
      return kUnreachable;
    case EPROTO:
      Report(s, "vesk: control server not reachable: %s did not answer as a control server (check --port)\n",
             address.c_str());
      return kUnreachable;
    default:
      Report(s, "vesk: login refused for %s (wrong id or password, or the control server is not reachable)\n",
             s.id.c_str());
      return kLoginRefused;
  }
}

// The command that continues the paused transfer, with the program as it was invoked.
std::string ResumeCommand(const Session& s) {
  const Options& o = s.options;
  std::string command = ShellWord(o.program);
  if (!o.host.empty()) command += " --host " + ShellWord(o.host);
  if (!o.port.empty()) command += " --port " + ShellWord(o.port);
  if (!o.timeout.empty()) command += " --timeout " + ShellWord(o.timeout);
  if (!o.limitRate.empty()) command += " --limit-rate " + ShellWord(o.limitRate);
  if (o.retries > 0) command += " --retry " + std::to_string(o.retries);
  if (s.transfer.download) {
    command += " download " + std::to_string(s.transfer.fileNo) + " " + ShellWord(s.transfer.folder) + " --name " +
               ShellWord(s.transfer.name) + " --resume";
  } else {
    command += " upload " + ShellWord(s.transfer.path) + " --name " + ShellWord(s.transfer.name);
  }
  return command;
}

void SettleFigures(Session& s, bool complete, bool existing) {
  Transfer& t = s.transfer;
  std::lock_guard<std::mutex> guard(t.lock);
  Sample& final = t.sample;
  final.elapsed = Seconds(t);
  final.speed = 0;
  final.workers = 0;
  final.final = true;
  if (complete) {
    // The job's own end figures: what this run moved, and the rest was there before. A download's moved
    // bytes are those its servers delivered (a resume of a complete file moves none, however far the job's
    // check of the chunks on disk had come when the getters last answered).
    int64_t moved = existing ? 0 : t.total - final.skipped;
    if (t.download) moved = std::min(moved, final.byType[0] + final.byType[1] + final.byType[2]);
    moved = std::max<int64_t>(moved, 0);
    final.done = t.total;
    final.skipped = t.total - moved;
  }
  const int64_t moved = final.done - final.skipped;
  final.avgSpeed = final.elapsed > 0 && moved > 0 ? static_cast<int64_t>(static_cast<double>(moved) / final.elapsed)
                                                   : 0;
}

void ShowTransferEnd(Session& s, const char* result, bool existing) {
  Transfer& t = s.transfer;
  std::lock_guard<std::mutex> guard(t.lock);
  const Sample& final = t.sample;
  // An error belongs to a failed end only; errors the job met and got over are listed apart.
  const int error = strcmp(result, "failed") == 0 ? t.lastError.load() : 0;
  std::string recovered;
  for (int code = 1; code < 32; ++code) {
    if (code == error || (t.errorsSeen.load() & (1u << code)) == 0) continue;
    recovered += Format("%s{\"error\":%d,\"error_code\":\"%s\",\"error_text\":%s}", recovered.empty() ? "" : ",",
                        code, ErrorCodeText(code), JsonText(ErrorMeaning(code)).c_str());
  }
  s.endShown.store(true);
  Emit(t, final,
       Format("\"event\":\"end\",\"result\":\"%s\",\"status\":%d,\"error\":%d,\"error_code\":\"%s\","
              "\"error_text\":%s,\"message\":%s,\"logs\":%s,\"attempt\":%d%s%s",
              result, s.status, error, ErrorCodeText(error), JsonText(error > 0 ? ErrorMeaning(error) : "").c_str(),
              JsonText(PlainMessage(s.message)).c_str(), JsonText(s.logFolder).c_str(), s.attempt,
              recovered.empty() ? "" : (",\"recovered\":[" + recovered + "]").c_str(),
              existing ? ",\"existing\":true" : ""),
       true);
}

// Prints the messages, the JSON end event when none was printed yet, and gives the exit status.
int End(Session& s) {
  ShowPlainEnd(s, s.status, PlainMessage(s.message));
  // What went to standard output must have arrived: a full disk or a closed pipe there is a failure too.
  FlushOutput(s.transfer);
  if (s.transfer.outputFailed.load() && s.status == kOk) {
    s.status = kOutputFailed;
    s.message += Format("vesk: cannot write to standard output: %s\n", strerror(s.transfer.outputError.load()));
  }
  fputs(s.message.c_str(), stderr);
  return s.status;
}

int Fail(Session& s, int status, const std::string& text) {
  s.status = status;
  s.message += "vesk: " + text + "\n";
  return End(s);
}

}  // namespace vesk_cli

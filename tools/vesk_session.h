// One run of the `vesk` command: its options, the account, the transfer, the messages it prints at the end,
// the login and the end events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "vesk_arguments.h"
#include "vesk_progress.h"

namespace vesk_cli {

struct Session {
  Options options;
  std::string id;
  std::string password;
  Transfer transfer;
  std::atomic<bool> transferring{false};  // the blocking call has been entered
  std::atomic<bool> done{false};          // the worker thread has finished
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> endShown{false};  // the JSON end event has been printed
  int status = kOk;
  std::string message;  // printed by the main thread at the end
  std::string logFolder;  // this run's own log folder, named in failure messages
  int attempt = 1;        // of a transfer under --retry
  // The wait between two attempts, ended at once by a stop.
  std::mutex retryLock;
  std::condition_variable retryWake;
};

// Adds to the messages printed at the end.
void Report(Session& s, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
// A note that -q leaves out.
void Note(Session& s, const std::string& text);
// The messages for the JSON end event: without the "vesk: " marks and the last line end.
std::string PlainMessage(const std::string& message);
// The end event of a run that moved no bytes, once.
void ShowPlainEnd(Session& s, int status, const std::string& message);
// Logs in with the session's account: kOk or the status of the failure, its message reported.
int Login(Session& s);
// The command that continues the paused transfer, with the program as it was invoked.
std::string ResumeCommand(const Session& s);
// The final figures of a transfer, once its blocking call has returned and its polling has ended.
void SettleFigures(Session& s, bool complete, bool existing);
// The final figures of a transfer and its JSON end event.
void ShowTransferEnd(Session& s, const char* result, bool existing);
// Prints the messages, the JSON end event when none was printed yet, and gives the exit status.
int End(Session& s);
// Ends the run with status and one message.
int Fail(Session& s, int status, const std::string& text);

}  // namespace vesk_cli

// The progress of a running transfer: the figures read from the library's getters, and their display (a line
// redrawn on a terminal, plain lines, JSON events).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace vesk_cli {

enum class Display { kNone, kTerminal, kPlain, kJson };

struct Sample {
  int64_t done = 0;
  int64_t speed = 0;
  int64_t avgSpeed = 0;
  int64_t skipped = 0;
  int workers = 0;
  int64_t byType[3] = {0, 0, 0};
  double elapsed = 0;
  bool final = false;  // the end's figures: the average speed and the time taken instead of the current ones
};

struct Transfer {
  bool download = true;
  std::atomic<int64_t> fileNo{0};  // download: asked for; upload: assigned when the call returns
  std::string name;
  std::string folder;  // download: the target's folder
  std::string path;    // target or source path
  int64_t total = 0;
  Display display = Display::kPlain;
  bool escapes = true;  // the terminal takes "erase to the end of the line"

  std::atomic<bool> finished{false};
  std::atomic<bool> pausing{false};  // a stop was asked for: the skip figure now tracks the pause
  std::atomic<int> lastState{0};
  std::atomic<int> lastError{0};
  std::atomic<unsigned> errorsSeen{0};  // bit k: Vesk_GetError answered k at some time of this attempt
  std::atomic<bool> sawRunning{false};  // the job was seen transferring (state 1 to 3)
  std::atomic<bool> inProgress{false};  // upload: the number is that of another upload of the same bytes
  std::atomic<bool> outputFailed{false};  // a write to standard output failed (errno in outputError)
  std::atomic<int> outputError{0};
  std::chrono::steady_clock::time_point start;

  std::mutex lock;  // guards everything below and the output
  std::condition_variable wake;  // the poller's wait, ended when finished is set
  Sample sample;
  // Bytes moved in this run at recent sample times, for the current speed.
  std::deque<std::pair<double, int64_t>> recent;
  size_t drawnWidth = 0;  // columns of the last line drawn on a terminal without escapes
};

// Writes out what waits for standard output; a failure is kept in t (outputFailed, outputError).
void FlushOutput(Transfer& t);
// Seconds since the transfer began.
double Seconds(const Transfer& t);
// The progress line in at most width columns: the parts that matter least are left out first.
std::string ProgressText(const Transfer& t, const Sample& s, size_t width);
// One progress step or the final figures, in the run's display; jsonHead opens the JSON object. Called with
// t.lock held.
void Emit(Transfer& t, const Sample& s, const std::string& jsonHead, bool last);
// The polling thread of a transfer, until t->finished is set.
void Poll(Transfer* t);

}  // namespace vesk_cli

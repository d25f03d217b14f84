// The progress of a running transfer, read from the library's getters and shown in the run's display.
#include "vesk_progress.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "vesk/vesk.h"
#include "vesk_platform.h"
#include "vesk_text.h"

namespace vesk_cli {

void FlushOutput(Transfer& t) {
  errno = 0;
  if ((fflush(stdout) != 0 || ferror(stdout)) && !t.outputFailed.load()) {
    t.outputError.store(errno != 0 ? errno : EIO);
    t.outputFailed.store(true);
  }
}

double Seconds(const Transfer& t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t.start).count();
}

// Reads the getters of the running job into t.sample. Done never goes back (the job's counts vanish when
// it ends), bytes that were already there count as done, and the speeds are measured here from the bytes
// moved in this run, so that they show from the first samples on.
void TakeSample(Transfer& t) {
  const double elapsed = Seconds(t);
  int64_t done = 0;
  int64_t skipped = 0;
  int workers = 0;
  if (t.download) {
    skipped = Vesk_GetDownloadSkipSize();
    done = Vesk_GetDownloadSize();
    workers = Vesk_GetDownloadThreadCount();
  } else {
    skipped = Vesk_UploadSkipSize();
    done = Vesk_GetUploadSize();
  }
  std::lock_guard<std::mutex> guard(t.lock);
  Sample& s = t.sample;
  // The skip figure is what was there before this run (a download's complete chunks on disk); once paused
  // the job sets it to the bytes done, which must not count twice.
  if (!t.pausing.load()) s.skipped = std::max(s.skipped, skipped);
  const int64_t now = t.download ? s.skipped + done : done;
  s.done = std::min(std::max(s.done, now), t.total > 0 ? t.total : INT64_MAX);
  s.elapsed = elapsed;
  s.workers = workers;
  const int64_t moved = s.done - s.skipped;
  t.recent.emplace_back(elapsed, moved);
  while (t.recent.size() > 2 && elapsed - t.recent.front().first > 3.0) t.recent.pop_front();
  const double span = elapsed - t.recent.front().first;
  s.speed = span >= 0.2 ? static_cast<int64_t>(static_cast<double>(moved - t.recent.front().second) / span) : 0;
  s.avgSpeed = elapsed >= 0.2 ? static_cast<int64_t>(static_cast<double>(moved) / elapsed) : 0;
}

int64_t SecondsLeft(const Transfer& t, const Sample& s) {
  const int64_t rate = s.avgSpeed > 0 ? s.avgSpeed : s.speed;
  if (rate <= 0 || t.total <= 0) return -1;
  const int64_t left = t.total - s.done;
  return left <= 0 ? 0 : (left + rate - 1) / rate;
}

double Percent(const Transfer& t, const Sample& s) {
  if (t.total <= 0) return 0;
  const double percent = 100.0 * static_cast<double>(s.done) / static_cast<double>(t.total);
  return percent > 100.0 ? 100.0 : (percent < 0 ? 0 : percent);
}

// The progress line in at most width columns: the parts that matter least are left out first. Percent and
// speed go last; the end's line shows the average speed and the time taken.
std::string ProgressText(const Transfer& t, const Sample& s, size_t width) {
  struct Part {
    std::string text;
    int rank;  // 0 stays longest
  };
  std::vector<Part> parts = {{Format("%5.1f%%", Percent(t, s)), 0}};
  if (s.final) {
    parts.push_back({Bytes(s.avgSpeed) + "/s avg", 1});
    parts.push_back({Bytes(s.done) + " / " + Bytes(t.total), 2});
    parts.push_back({"in " + Duration(static_cast<int64_t>(s.elapsed + 0.5)), 3});
  } else {
    parts.push_back({Bytes(s.speed) + "/s now", 1});
    parts.push_back({Bytes(s.done) + " / " + Bytes(t.total), 2});
    parts.push_back({Bytes(s.avgSpeed) + "/s avg", 4});
    parts.push_back({Duration(SecondsLeft(t, s)) + " left", 3});
  }
  if (t.download) {
    if (!s.final) parts.push_back({Format("%d workers", s.workers), 5});
    parts.push_back({"dak " + Bytes(s.byType[0]) + "  wem " + Bytes(s.byType[1]) + "  zor " + Bytes(s.byType[2]), 6});
  }
  auto join = [&parts] {
    std::string line;
    for (const Part& part : parts) line += (line.empty() ? "" : "  ") + part.text;
    return line;
  };
  std::string line = join();
  while (line.size() > width && parts.size() > 1) {
    auto least = std::max_element(parts.begin(), parts.end(),
                                  [](const Part& a, const Part& b) { return a.rank < b.rank; });
    parts.erase(least);
    line = join();
  }
  if (line.size() > width) line.resize(width);
  return line;
}

std::string SampleJson(const Transfer& t, const Sample& s) {
  std::string json = Format(
      "\"command\":\"%s\",\"file_no\":%" PRId64 ",\"name\":%s,\"path\":%s,\"done\":%" PRId64 ",\"total\":%" PRId64
      ",\"percent\":%.1f,\"speed\":%" PRId64 ",\"avg_speed\":%" PRId64 ",\"elapsed\":%.1f,\"seconds_left\":%" PRId64
      ",\"skipped\":%" PRId64,
      t.download ? "download" : "upload", t.fileNo.load(), JsonText(t.name).c_str(), JsonText(t.path).c_str(), s.done,
      t.total, Percent(t, s), s.speed, s.avgSpeed, s.elapsed, SecondsLeft(t, s), s.skipped);
  if (t.download) {
    json += Format(",\"workers\":%d,\"by_type\":{\"dak\":%" PRId64 ",\"wem\":%" PRId64 ",\"zor\":%" PRId64 "}",
                   s.workers, s.byType[0], s.byType[1], s.byType[2]);
  }
  return json;
}

// One progress step or the final figures, in the run's display; jsonHead opens the JSON object. Called with
// t.lock held.
void Emit(Transfer& t, const Sample& s, const std::string& jsonHead, bool last) {
  switch (t.display) {
    case Display::kNone:
      break;
    case Display::kTerminal: {
      // One column less than the terminal has: a line that fills the last column wraps on some terminals.
      const int columns = ErrorTerminalColumns();
      const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
      const std::string line = ProgressText(t, s, width);
      if (t.escapes) {
        fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
      } else {
        // Blanks over what is left of a longer line drawn before.
        const std::string blanks(t.drawnWidth > line.size() ? t.drawnWidth - line.size() : 0, ' ');
        fprintf(stderr, "\r%s%s%s", line.c_str(), blanks.c_str(), last ? "\n" : "");
        t.drawnWidth = line.size();
      }
      break;
    }
    case Display::kPlain:
      fprintf(stderr, "%s %s\n", t.download ? "download" : "upload", ProgressText(t, s, SIZE_MAX).c_str());
      break;
    case Display::kJson:
      if (t.outputFailed.load()) break;
      printf("{%s,%s}\n", jsonHead.c_str(), SampleJson(t, s).c_str());
      FlushOutput(t);
      break;
  }
  fflush(stderr);
}

// The polling thread: every 10 ms the state, the error, the bytes per server type and the figures (a job that
// ends is destroyed moments later, so the last ones seen are kept); shown four times a second on a terminal,
// every 0.5 s for JSON, every second else. A failed write to standard output wakes the main thread, which stops
// the transfer.
void Poll(Transfer* t) {
  const int intervalMs = t->display == Display::kTerminal ? 250 : (t->display == Display::kJson ? 500 : 1000);
  int sinceMs = 0;
  std::unique_lock<std::mutex> guard(t->lock);
  while (!t->wake.wait_for(guard, std::chrono::milliseconds(10), [t] { return t->finished.load(); })) {
    guard.unlock();
    sinceMs += 10;
    const int state = Vesk_GetState();
    if (state != 0) t->lastState.store(state);
    if (state >= VESK_STATE_CREATED && state <= VESK_STATE_RESUMED) t->sawRunning.store(true);
    const int error = Vesk_GetError();
    if (error > 0) {
      t->lastError.store(error);
      t->errorsSeen.fetch_or(1u << (error & 31));
    }
    int64_t received[3] = {0, 0, 0};
    if (t->download) {
      // Bytes per server type since the previous call: added up every tick, as the job and its counts are
      // gone moments after it has ended.
      for (int type = 0; type < 3; ++type) received[type] = Vesk_GetDownloadSizeForServerType(type);
    }
    TakeSample(*t);
    const bool show = sinceMs >= intervalMs;
    if (show) sinceMs = 0;
    guard.lock();
    for (int type = 0; type < 3; ++type) t->sample.byType[type] += received[type];
    if (show && !t->finished.load()) {
      const bool failedBefore = t->outputFailed.load();
      Emit(*t, t->sample, Format("\"event\":\"progress\",\"state\":%d", t->lastState.load()), false);
      if (!failedBefore && t->outputFailed.load()) WakeInterruptWaiter();
    }
  }
}

}  // namespace vesk_cli

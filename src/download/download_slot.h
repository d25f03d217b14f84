// A piece worker in the download scheduler's list, with the scheduler's own marks of it: the worker never
// writes these. The scheduler's thread writes them (a rebuild also marks its piece's worker handled); the
// host's threads read only the worker through the list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "download/download_thread.h"

struct DownloadSlot {
  // No attempt of a worker has this number: its slow base is not yet counted.
  static constexpr uint32_t kNoAttempt = 0;

  explicit DownloadSlot(std::unique_ptr<CDownloadThread> owned) : worker(std::move(owned)) {}

  std::unique_ptr<CDownloadThread> worker;
  std::atomic<bool> handled{false};  // its end (completion or failure) has been taken in
  bool slotHeld = false;             // it occupies a running slot
  bool halfCounted = false;          // half its piece had arrived: its running slot went back then
  bool redownloaded = false;         // it fetches its piece a second time, after a soft failure
  // The worker's attempt whose slow base the chunk's measurements hold.
  uint32_t measuredAttempt = kNoAttempt;
  uint64_t reportedBytes = 0;  // part of its bytes already added to the job's counters
};

// Stopwatch and rate meter. Uses the high-resolution counter when the system has one, else the millisecond
// clock (whose single wrap between start and now is handled).
#pragma once

#include <atomic>
#include <cstdint>

class CTransferClock {
 public:
  CTransferClock() = default;
  virtual ~CTransferClock() = default;

  // Sets the start point to now. Mode 0: Rate measures since its previous call; mode 1: since the start.
  void Start(uint8_t mode);
  // Moves the start point to now; frequency, mode and last total are kept.
  void Restart();
  // Whole seconds since the start point.
  int64_t ElapsedSeconds() const;
  // Bytes per second for a byte total (see the mode).
  int64_t Rate(uint64_t total);

 private:
  // The start point is written by one thread and read by a watchdog on another.
  std::atomic<int64_t> m_nFrequency{0};
  std::atomic<int64_t> m_nStartCount{0};
  std::atomic<bool> m_bHighResolution{false};
  std::atomic<uint32_t> m_nStartMilliseconds{0};
  std::atomic<uint64_t> m_nLastTotal{0};
  std::atomic<uint8_t> m_nMode{0};
};

/*
 * Reads the steady clock for intervals and the system clock for dates. A test source, kept under a
 * lock and announced by an atomic flag, can take the place of the millisecond clock. A second flag
 * makes the high-resolution frequency read 0, while its counter goes on counting.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vesk::platform {
namespace {

std::mutex g_sourceLock;
std::function<uint32_t()> g_millisecondSource;
std::atomic<bool> g_hasMillisecondSource{false};
std::atomic<bool> g_highResolutionDisabled{false};

}  // namespace

int64_t HighResolutionFrequency() {
  if (g_highResolutionDisabled.load()) return 0;
  return 1'000'000'000;  // steady_clock counts nanoseconds
}

int64_t HighResolutionCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t MillisecondClock() {
  // The flag spares the ordinary path the lock. The source is tested again under the lock, since
  // it may have been cleared in between. It runs with the lock held, so it must not call
  // SetMillisecondClockForTesting.
  if (g_hasMillisecondSource.load()) {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    if (g_millisecondSource) return g_millisecondSource();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Keeps the low 32 bits, so 4294967295 is followed by 0; the unsigned difference of two readings
  // stays right across one wrap.
  return static_cast<uint32_t>(ms.count());
}

void SetMillisecondClockForTesting(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> guard(g_sourceLock);
  g_millisecondSource = std::move(source);
  g_hasMillisecondSource.store(static_cast<bool>(g_millisecondSource));
}

void DisableHighResolutionForTesting(bool disabled) { g_highResolutionDisabled.store(disabled); }

void SleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void WallClockNow(int64_t& seconds, int& milliseconds) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  seconds = now / 1000;
  milliseconds = static_cast<int>(now % 1000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives 0
  // s and -1 ms, which becomes -1 s and 999 ms.
  if (milliseconds < 0) {
    seconds -= 1;
    milliseconds += 1000;
  }
}

bool LocalCalendarTime(int64_t seconds, std::tm& out) {
  out = std::tm{};
  const std::time_t when = static_cast<std::time_t>(seconds);
#if defined(_WIN32)
  // The two systems' calls take their arguments in opposite order and tell success differently: a
  // zero code here, a non-null pointer below.
  return localtime_s(&out, &when) == 0;
#else
  return localtime_r(&when, &out) != nullptr;
#endif
}

}  // namespace vesk::platform

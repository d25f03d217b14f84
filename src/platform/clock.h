// Time sources: the high-resolution counter and the millisecond system clock (which wraps every 49.7 days).
// The millisecond clock can be replaced for tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace vesk::platform {

// Counts per second of the high-resolution counter; 0 when it is not available.
int64_t HighResolutionFrequency();
// Current value of the high-resolution counter.
int64_t HighResolutionCounter();
// Milliseconds since an arbitrary start, as an unsigned 32-bit value that wraps.
uint32_t MillisecondClock();

// Replaces the millisecond clock (null restores the system clock).
void SetMillisecondClockForTesting(std::function<uint32_t()> source);
// Makes HighResolutionFrequency report 0 (no counter) while set, so the millisecond path runs.
void DisableHighResolutionForTesting(bool disabled);

void SleepMilliseconds(uint32_t milliseconds);

// The wall clock: whole seconds since 1970 and the millisecond within the second.
void WallClockNow(int64_t& seconds, int& milliseconds);
// Local calendar time of seconds since 1970; false (out left zeroed) when it cannot be converted.
bool LocalCalendarTime(int64_t seconds, std::tm& out);

}  // namespace vesk::platform

#include "transfer/transfer_clock.h"

#include "platform/clock.h"

using vesk::platform::HighResolutionCounter;
using vesk::platform::HighResolutionFrequency;
using vesk::platform::MillisecondClock;

namespace {

// Bytes since the last total. A total below the last one (a counter set back, as the download's skip mark
// does while paused) is no progress: 0, not the wrapped unsigned difference.
uint64_t Progress(uint64_t total, uint64_t lastTotal) {
  return total > lastTotal ? total - lastTotal : 0;
}

// Truncates a rate toward zero, held inside the 64-bit range.
int64_t TruncateRate(double rate) {
  if (!(rate < 9223372036854775807.0)) return INT64_MAX;
  if (rate < -9223372036854775807.0) return INT64_MIN;
  return static_cast<int64_t>(rate);
}

}  // namespace

void CTransferClock::Start(uint8_t mode) {
  m_nLastTotal = 0;
  // A watchdog may read the clock meanwhile: the new start point is in place before the source is chosen,
  // so no reading ever pairs a source with a start point it does not have (a cleared one included).
  const int64_t frequency = HighResolutionFrequency();
  if (frequency > 0) {
    m_nFrequency = frequency;
    m_nStartCount = HighResolutionCounter();
    m_bHighResolution = true;
    m_nStartMilliseconds = 0;
  } else {
    m_nStartMilliseconds = MillisecondClock();
    m_bHighResolution = false;
  }
  m_nMode = mode;
}

void CTransferClock::Restart() {
  if (m_bHighResolution) {
    m_nStartCount = HighResolutionCounter();
  } else {
    m_nStartMilliseconds = MillisecondClock();
  }
}

int64_t CTransferClock::ElapsedSeconds() const {
  if (m_bHighResolution) {
    const int64_t now = HighResolutionCounter();
    const int64_t start = m_nStartCount;
    const int64_t frequency = m_nFrequency;
    if (now == start || frequency <= 0) return 0;
    return (now - start) / frequency;
  }
  const uint32_t now = MillisecondClock();
  const uint32_t start = m_nStartMilliseconds;
  if (now == start) return 0;
  const uint32_t difference = now - start;  // unsigned: one wrap of the clock is handled
  return static_cast<int64_t>(difference / 1000.0);
}

int64_t CTransferClock::Rate(uint64_t total) {
  double elapsed = 0.0;
  if (m_bHighResolution) {
    const int64_t now = HighResolutionCounter();
    const int64_t start = m_nStartCount;
    if (now == start || m_nFrequency <= 0) {
      const uint64_t delta = Progress(total, m_nLastTotal);
      m_nLastTotal = total;
      return delta > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(delta);
    }
    elapsed = static_cast<double>(now - start) / static_cast<double>(m_nFrequency.load());
    if (m_nMode == 0) m_nStartCount = now;
  } else {
    const uint32_t now = MillisecondClock();
    const uint32_t start = m_nStartMilliseconds;
    if (now == start) {
      const uint64_t delta = Progress(total, m_nLastTotal);
      m_nLastTotal = total;
      return delta > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(delta);
    }
    elapsed = static_cast<uint32_t>(now - start) / 1000.0;
    if (m_nMode == 0) m_nStartMilliseconds = now;
  }
  if (elapsed == 0.0) elapsed = 1.0;
  if (m_nMode == 1) return TruncateRate(static_cast<double>(total) / elapsed);
  const uint64_t delta = Progress(total, m_nLastTotal);
  m_nLastTotal = total;
  return TruncateRate(static_cast<double>(delta) / elapsed);
}

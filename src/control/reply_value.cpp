/*
 * Reads decimal reply text in a single pass: ReplyInt64 does the parsing and the 64-bit
 * saturation, and ReplyInt32 narrows its result by clamping.
 */
#include "control/reply_value.h"

#include <limits>

int64_t ReplyInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number so that the smallest value fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Keeps value * 10 - digit from passing kMin: at value -922337203685477580 a digit 8 still
    // fits and gives exactly kMin, while a digit 9 saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // Unsigned text "9223372036854775808" ends at kMin, which has no positive counterpart in 64
  // bits, so negating it would overflow.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

int32_t ReplyInt32(std::string_view text) {
  const int64_t value = ReplyInt64(text);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

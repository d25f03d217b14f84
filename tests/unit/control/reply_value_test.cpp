/*
 * Runs one table of texts through both the 64-bit and the 32-bit reader, covering blanks, signs,
 * trailing text and values beyond either range.
 */
#include "control/reply_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(ReplyValue, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    int64_t value64;
    int32_t value32;
  };
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  // Out-of-range values stop at the nearest limit instead of wrapping: 4294967296 is 2 to the
  // power 32 and would become 0 if cut to 32 bits, but must read as the 32-bit maximum. A blank
  // after the sign ends the number, so "- 5" is 0. Leading zeros do not count towards overflow,
  // however many there are.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"  \t\n-17", -17, -17},
      {"+8", 8, 8},
      {"12abc", 12, 12},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {"- 5", 0, 0},
      {"4294967296", 4294967296LL, kMax32},
      {"-2147483649", -2147483649LL, kMin32},
      {"9223372036854775807", kMax64, kMax32},
      {"9223372036854775808", kMax64, kMax32},
      {"-9223372036854775808", kMin64, kMin32},
      {"-99999999999999999999999", kMin64, kMin32},
      {"00000000000000000000000000042", 42, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplyInt64(c.text), c.value64) << c.text;
    EXPECT_EQ(ReplyInt32(c.text), c.value32) << c.text;
  }
}

}  // namespace

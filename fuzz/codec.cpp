// The credential codec and the reply numbers: decoding any text, the encode-decode round trip under any key,
// the two query encodings, and the atoi-like reading of reply numbers against a reference.
//
// Input: one byte n, then n bytes of key, then the text.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "control/codec.h"
#include "control/reply_value.h"
#include "fuzz_check.h"

namespace {

// Reference reading: white space, a sign, digits; saturating.
int64_t ReferenceNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Magnitude as unsigned with a cap above the largest magnitude.
  const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned __int128 next = static_cast<unsigned __int128>(magnitude) * 10 + (text[i] - '0');
    magnitude = next > cap ? cap + 1 : static_cast<uint64_t>(next);
  }
  if (negative) {
    if (magnitude >= cap) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude >= cap) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

bool OnlyBytes(const std::string& text, std::string_view allowed) {
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t keyLength = data[0] % 16;
  if (size < 1 + keyLength) return 0;
  const std::string_view key(reinterpret_cast<const char*>(data) + 1, keyLength);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + keyLength, size - 1 - keyLength);

  // Decoding takes anything; what comes out is at most one byte per separator of the decoded Base64.
  const std::string decoded = DecodeValue(text, key);
  FUZZ_CHECK(decoded.size() <= text.size());
  (void)DecodeValue(text, CodecKey());

  // Round trip: every byte string comes back under every non-empty key (an empty key acts as one zero byte,
  // and decoding stops at a zero result byte only through the text, which encoding never writes).
  const std::string encoded = EncodeValue(text, key);
  FUZZ_CHECK(OnlyBytes(encoded, "+/="));
  FUZZ_CHECK(DecodeValue(encoded, key) == text);

  const std::string form = FormEncode(text);
  FUZZ_CHECK(OnlyBytes(form, "+%"));
  const std::string percent = PercentEncode(text);
  FUZZ_CHECK(OnlyBytes(percent, "-._~%"));
  FUZZ_CHECK(percent.size() <= 3 * text.size());

  const int64_t number = ReplyInt64(text);
  FUZZ_CHECK(number == ReferenceNumber(text));
  const int64_t narrow = ReplyInt32(text);
  const int64_t clamped = number > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
                          : number < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                                         : number;
  FUZZ_CHECK(narrow == clamped);
  return 0;
}

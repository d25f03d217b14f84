// The tokenizer: any text splits into tokens that join back into the text, the count is capped, indexes past
// the count answer "", and a text that is one of the current tokens splits safely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/wtoken.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The host hands a zero-terminated text: everything up to the first zero byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

  CWToken token;
  token.Split(text.c_str());
  const int32_t count = token.GetTokenCount();
  FUZZ_CHECK(count >= 0 && count <= CWToken::kMaxTokens);
  if (count < CWToken::kMaxTokens) {
    std::string joined;
    for (int32_t i = 0; i < count; ++i) {
      if (i > 0) joined += ' ';
      joined += token.GetToken(static_cast<uint32_t>(i));
    }
    // A trailing blank ends the last token without starting another.
    const std::string expected = !text.empty() && text.back() == ' ' ? text.substr(0, text.size() - 1) : text;
    FUZZ_CHECK(joined == expected);
  }
  FUZZ_CHECK(std::string(token.GetToken(static_cast<uint32_t>(count))).empty());
  FUZZ_CHECK(std::string(token.GetToken(0xFFFFFFFFu)).empty());
  if (count > 0) {
    const uint32_t pick = static_cast<uint32_t>(size % static_cast<size_t>(count));
    token.Split(token.GetToken(pick));
    FUZZ_CHECK(token.GetTokenCount() <= 1);
  }
  token.Init();
  FUZZ_CHECK(token.GetTokenCount() == 0);
  return 0;
}

// Splits a text at every blank into tokens the host reads back by index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CWToken {
 public:
  // Most tokens a split reports; a longer text keeps every token but reports this many.
  static constexpr int32_t kMaxTokens = 3000;

  CWToken();
  virtual ~CWToken() = default;
  CWToken(const CWToken&) = delete;
  CWToken& operator=(const CWToken&) = delete;

  // Count 0, separator " "; earlier tokens are dropped.
  void Init();
  // Replaces the tokens by those of text (null = empty text; it may be one of the current tokens): every
  // separator ends a token (possibly an empty one); a non-empty rest after the last separator is the last
  // token.
  void Split(const char* text);
  // Token at index taken as unsigned; "" when not below the reported count. Never null; valid until the
  // next Split or Init.
  const char* GetToken(uint32_t index) const;
  // Number of tokens of the last split, at most kMaxTokens.
  int32_t GetTokenCount() const;

 private:
  int32_t m_nTokenCount = 0;
  char m_szSeparator[51] = " ";
  // Tokens of the last split in text order. Beyond kMaxTokens they are kept but never reported: the count
  // stops at kMaxTokens and GetToken answers "" from there on, so the host sees exactly kMaxTokens tokens.
  std::vector<std::string> m_tokens;
};

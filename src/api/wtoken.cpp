#include "api/wtoken.h"

#include <cstring>

CWToken::CWToken() { Init(); }

void CWToken::Init() {
  m_nTokenCount = 0;
  std::strcpy(m_szSeparator, " ");
  m_tokens.clear();
}

void CWToken::Split(const char* text) {
  m_tokens.clear();
  m_nTokenCount = 0;
  if (text == nullptr) text = "";
  const size_t separatorLength = std::strlen(m_szSeparator);
  const char* position = text;
  if (separatorLength > 0) {
    while (const char* found = std::strstr(position, m_szSeparator)) {
      m_tokens.emplace_back(position, static_cast<size_t>(found - position));
      position = found + separatorLength;
    }
  }
  if (*position != '\0') m_tokens.emplace_back(position);
  m_nTokenCount = m_tokens.size() > static_cast<size_t>(kMaxTokens) ? kMaxTokens
                                                                     : static_cast<int32_t>(m_tokens.size());
}

const char* CWToken::GetToken(uint32_t index) const {
  if (index >= static_cast<uint32_t>(m_nTokenCount) || index >= m_tokens.size()) return "";
  return m_tokens[index].c_str();
}

int32_t CWToken::GetTokenCount() const { return m_nTokenCount; }

#include "api/wtoken.h"

#include <cstring>
#include <string_view>
#include <utility>

CWToken::CWToken() {
  Init();
}

void CWToken::Init() {
  m_nTokenCount = 0;
  std::strcpy(m_szSeparator, " ");
  m_tokens.clear();
}

void CWToken::Split(const char* text) {
  // The text is measured once and searched as a view, so a long text costs one pass. It may be one of the
  // current tokens (a host splitting a token it was given), so the old tokens are freed only afterwards.
  const std::string_view input(text != nullptr ? text : "");
  const std::string_view separator(m_szSeparator);
  std::vector<std::string> tokens;
  size_t position = 0;
  if (!separator.empty()) {
    for (size_t found; (found = input.find(separator, position)) != std::string_view::npos;
         position = found + separator.size()) {
      tokens.emplace_back(input.substr(position, found - position));
    }
  }
  if (position < input.size()) tokens.emplace_back(input.substr(position));
  m_tokens = std::move(tokens);
  m_nTokenCount =
      m_tokens.size() > static_cast<size_t>(kMaxTokens) ? kMaxTokens : static_cast<int32_t>(m_tokens.size());
}

const char* CWToken::GetToken(uint32_t index) const {
  if (index >= static_cast<uint32_t>(m_nTokenCount) || index >= m_tokens.size()) return "";
  return m_tokens[index].c_str();
}

int32_t CWToken::GetTokenCount() const {
  return m_nTokenCount;
}

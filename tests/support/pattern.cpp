/*
 * Keeps one std::regex, compiled in the constructor, behind a pointer to a type defined only here,
 * and runs matching, searching and counting on it.
 */
#include "support/pattern.h"

#include <iterator>
#include <regex>

namespace vesk::test {

struct Pattern::Compiled {
  std::regex expression;
};

namespace {

void Keep(const std::smatch& match, std::vector<std::string>* groups) {
  if (groups == nullptr) return;
  groups->clear();
  // Copies the text out, because the match itself holds only iterators into the searched string.
  for (const auto& group : match) groups->push_back(group.str());
}

}  // namespace

Pattern::Pattern(const std::string& expression) : m_compiled(new Compiled{std::regex(expression)}) {}

Pattern::~Pattern() = default;

bool Pattern::Matches(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch match;
  // Without a match *groups keeps what it held before.
  if (!std::regex_match(text, match, m_compiled->expression)) return false;
  Keep(match, groups);
  return true;
}

bool Pattern::Finds(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch match;
  if (!std::regex_search(text, match, m_compiled->expression)) return false;
  Keep(match, groups);
  return true;
}

size_t Pattern::Count(const std::string& text) const {
  // Each search resumes after the previous match, so "aa" counts 2 in "aaaa".
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), m_compiled->expression), std::sregex_iterator()));
}

}  // namespace vesk::test

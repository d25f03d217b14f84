// Regular expressions of the tests (ECMAScript syntax, as std::regex), compiled in this one source: the
// templates of <regex> take seconds to compile in every test source that includes it, several times that in
// the sanitizer builds, so a test holds a Pattern instead.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

class Pattern {
 public:
  explicit Pattern(const std::string& expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the whole text matches; *groups (when given) then holds the match, [0] the whole text and [n]
  // group n (empty where a group took no part).
  bool Matches(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // True when the pattern occurs in text; *groups as above, for its first occurrence.
  bool Finds(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // How many times the pattern occurs in text, the occurrences taken one after another without overlapping.
  size_t Count(const std::string& text) const;

 private:
  struct Compiled;
  std::unique_ptr<const Compiled> m_compiled;
};

}  // namespace vesk::test

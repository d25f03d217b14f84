/*
 * Checks how CWToken cuts a text at single blanks, how it answers for indexes past its count, and
 * that each Split or Init discards the previous result. Objects are split repeatedly so that
 * leftovers of an earlier text would show.
 */
#include "api/wtoken.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Tokens(const CWToken& token) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < token.GetTokenCount(); ++i)
    out.emplace_back(token.GetToken(static_cast<uint32_t>(i)));
  return out;
}

TEST(WToken, SplitsAtEveryBlank) {
  struct {
    const char* text;
    std::vector<std::string> tokens;
  } const cases[] = {
      {"a b c", {"a", "b", "c"}},
      {"a  b", {"a", "", "b"}},
      {" a", {"", "a"}},
      {"a b ", {"a", "b"}},  // no empty last token
      {"", {}},
      {"abc", {"abc"}},
      {" ", {""}},
      {"   ", {"", "", ""}},
      {"a\tb\nc", {"a\tb\nc"}},  // only the blank separates
      {"한글 토큰", {"한글", "토큰"}},
  };
  // Shared by all rows: the empty text, for example, must clear the two tokens of the row before
  // it.
  CWToken token;
  for (const auto& c : cases) {
    token.Split(c.text);
    EXPECT_EQ(Tokens(token), c.tokens) << '"' << c.text << '"';
  }
}

TEST(WToken, OutOfRangeIndexesGiveAnEmptyText) {
  CWToken token;
  token.Split("x y");
  ASSERT_EQ(token.GetTokenCount(), 2);
  // 2 is the first index past the end; the last two are negative when read as signed, so a signed
  // upper-bound check alone would let them through.
  for (uint32_t index : {2u, 3u, 0xFFFFFFFFu, 0x80000000u}) {
    ASSERT_NE(token.GetToken(index), nullptr);
    EXPECT_STREQ(token.GetToken(index), "") << index;
  }
}

TEST(WToken, InitAndNewSplitsReplaceEverything) {
  CWToken token;
  EXPECT_EQ(token.GetTokenCount(), 0);
  token.Split("one two three");
  token.Split("four");
  EXPECT_EQ(Tokens(token), (std::vector<std::string>{"four"}));
  EXPECT_STREQ(token.GetToken(1), "");
  token.Init();
  EXPECT_EQ(token.GetTokenCount(), 0);
  EXPECT_STREQ(token.GetToken(0), "");
  token.Split(nullptr);  // taken as an empty text
  EXPECT_EQ(token.GetTokenCount(), 0);
}

TEST(WToken, ATokenCanBeSplitAgain) {
  // The host hands back a text the tokenizer owns; tokens long enough to live on the heap.
  CWToken token;
  token.Split("first-part-of-a-long-token second-part-of-a-long-token other-token-that-is-long");
  ASSERT_EQ(token.GetTokenCount(), 3);
  // The argument points into the object's own storage, so Split must not free or overwrite the old
  // tokens before it has read it.
  token.Split(token.GetToken(0));
  EXPECT_EQ(Tokens(token), (std::vector<std::string>{"first-part-of-a-long-token"}));
  token.Split(token.GetToken(0));
  EXPECT_EQ(Tokens(token), (std::vector<std::string>{"first-part-of-a-long-token"}));
}

TEST(WToken, ReportsAtMostThreeThousandTokens) {
  std::string text;
  // Token i is the number i, so "2999" at index 2999 shows that the first 3000 are kept and the
  // later ones dropped.
  for (int i = 0; i < 3500; ++i) text += std::to_string(i) + " ";
  CWToken token;
  token.Split(text.c_str());
  EXPECT_EQ(token.GetTokenCount(), CWToken::kMaxTokens);
  EXPECT_STREQ(token.GetToken(0), "0");
  EXPECT_STREQ(token.GetToken(2999), "2999");
  EXPECT_STREQ(token.GetToken(3000), "");
  EXPECT_STREQ(token.GetToken(3499), "");
  // Exactly 3000 tokens are all reported.
  text.clear();
  // The blank after the last "t" must not count as a 3001st token.
  for (int i = 0; i < 3000; ++i) text += "t ";
  token.Split(text.c_str());
  EXPECT_EQ(token.GetTokenCount(), 3000);
  EXPECT_STREQ(token.GetToken(2999), "t");
}

}  // namespace

// The error code table: its texts, and the copy of it in README.md.
#include "control/error_code.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/error_record.h"
#include "support/pattern.h"

namespace {

// The numbers lie on both sides of the range 1 to 20. The lookups must answer "0" or an empty
// string there, not a null pointer or a neighbouring entry. The README test below counts on that
// "0" to find the end of the table.
TEST(ErrorCode, NoneAndNumbersOutsideTheTableHaveNoTexts) {
  for (int32_t number : {0, -1, 21, 1000}) {
    const auto code = static_cast<ErrorCode>(number);
    EXPECT_STREQ(CodeText(code), "0") << number;
    EXPECT_STREQ(CodeMessage(code), "") << number;
    EXPECT_STREQ(ToText(code), "") << number;
  }
}

struct DocumentedCode {
  int number;
  std::string text;
  std::string message;
  std::string meaning;
};

// The rows of the "## Error codes" table of README.md.
std::vector<DocumentedCode> ReadmeCodes() {
  std::ifstream file(std::string(VESK_SOURCE_DIR) + "/README.md");
  std::vector<DocumentedCode> rows;
  bool inSection = false;
  // The last two cells must end in a character that is neither a blank nor a bar, so the blank
  // before the closing bar stays out of the capture and the texts compare exactly. The heading and
  // dash rows of the table do not match, because the first cell must be a number.
  const vesk::test::Pattern row(R"(^\| (-?\d+) \| `([^`]*)` \| ([^|]*[^| ]) \| ([^|]*[^| ]) \|$)");
  for (std::string line; std::getline(file, line);) {
    // Each "## " heading switches the flag on or off, so rows of other tables are ignored. A "###
    // " line does not start with "## " and leaves the flag as it is.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Error codes";
    std::vector<std::string> match;
    if (inSection && row.Matches(line, &match))
      rows.push_back({std::stoi(match[1]), match[2], match[3], match[4]});
  }
  return rows;
}

// Fails when a code is added, renamed or reworded on one side only.
TEST(ErrorCode, ReadmeTableMatchesTheCodeTable) {
  const std::vector<DocumentedCode> rows = ReadmeCodes();
  ASSERT_FALSE(rows.empty()) << "no \"## Error codes\" table in README.md";
  std::vector<int> numbers;
  for (const DocumentedCode& row : rows) {
    SCOPED_TRACE(row.number);
    const auto code = static_cast<ErrorCode>(row.number);
    EXPECT_EQ(row.text, CodeText(code));
    EXPECT_EQ(row.message, CodeMessage(code));
    EXPECT_EQ(row.meaning, ToText(code));
    numbers.push_back(row.number);
  }
  // Every code of the table is documented, once, in order.
  std::vector<int> expected;
  // The std::string makes this a comparison of contents, not of pointers. With codes 1 to 20 the
  // loop ends at 21, and a missing, repeated or swapped README row makes the lists differ.
  for (int number = 1; CodeText(static_cast<ErrorCode>(number)) != std::string("0"); ++number)
    expected.push_back(number);
  EXPECT_EQ(numbers, expected);
}

TEST(ErrorCode, RecordsCarryTheNamedCode) {
  ErrorRecord record;
  record.SetError(1, 2, ErrorCode::kServerSelect, "no server");
  EXPECT_EQ(record.Code(), ErrorCode::kServerSelect);
  EXPECT_EQ(record.nCode.load(), 20);
  EXPECT_EQ(CodeText(record), "S2");
  EXPECT_EQ(record.strMessage, "서버 선택 실패");
  record.ClearCode();
  EXPECT_EQ(record.Code(), ErrorCode::kNone);
  EXPECT_EQ(record.strMessage, "");
  EXPECT_EQ(record.strDescription, "");
  // Clearing resets the code and both strings but keeps the server number.
  EXPECT_EQ(record.nServerNo, 1);
  EXPECT_EQ(CodeText(record), "0");
}

}  // namespace

/*
 * Looks up the short text and the message of numeric codes, then fills one record through
 * SetError. The record's message comes from the code table, while its description is the caller's
 * own text.
 */
#include "control/error_record.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorRecord, CodeTextsAndMessages) {
  const char* texts[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7",  "F8",  "F9", "F10",
                         "H1", "S1", "R1", "M1", "M2", "T1", "F12", "F13", "D1", "S2"};
  // The texts do not follow the numbers: code 11 is "H1" and code 17 is "F12", so the array is
  // indexed by code - 1.
  for (int code = 1; code <= 20; ++code) {
    EXPECT_EQ(CodeText(code), texts[code - 1]) << code;
    EXPECT_FALSE(CodeMessage(code).empty()) << code;
  }
  for (int code : {0, -1, 21, 1000}) {
    EXPECT_EQ(CodeText(code), "0") << code;
    EXPECT_EQ(CodeMessage(code), "") << code;
  }
  EXPECT_EQ(CodeMessage(8), "디스크 공간 부족");
  EXPECT_EQ(CodeMessage(18), "FAT32 용량초과");
}

TEST(ErrorRecord, SetErrorKeepsThePart) {
  ErrorRecord record;
  // The part is set first, so the check after SetError shows that it was not overwritten.
  record.nPart = kErrorPartUpload;
  record.SetError(12, 34, 17, "FileNo is NULL");
  EXPECT_EQ(record.nServerNo, 12);
  EXPECT_EQ(record.nFileNo, 34);
  EXPECT_EQ(record.nCode, 17);
  EXPECT_EQ(record.strMessage, "파일 번호 없음");
  EXPECT_EQ(record.strDescription, "FileNo is NULL");
  EXPECT_EQ(record.nPart, kErrorPartUpload);
  EXPECT_EQ(CodeText(record), "F12");
}

}  // namespace

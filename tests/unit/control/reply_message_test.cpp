// The reply messages that steer the client, as the values they stand for.
#include "control/reply_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplyMessage, OnlyTheWholeExactTextStandsForItsValue) {
  // The near misses differ in case, in a trailing blank, or in text before or after the phrase.
  // The last one is given its length, 13, so that the zero byte and the "x" belong to it; a
  // comparison as C strings would stop at the zero and take it for "login error".
  const std::pair<std::string, ReplyMessage> cases[] = {
      {"login error", ReplyMessage::kLoginError},
      {"version fail", ReplyMessage::kVersionFail},
      {"file exists", ReplyMessage::kFileExists},
      {"file uploading", ReplyMessage::kFileUploading},
      {"", ReplyMessage::kOther},
      {"Login error", ReplyMessage::kOther},
      {"login error ", ReplyMessage::kOther},
      {"version failed", ReplyMessage::kOther},
      {"no file exists", ReplyMessage::kOther},
      {std::string("login error\0x", 13), ReplyMessage::kOther},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MessageOf(text), expected) << text;
}

}  // namespace

/*
 * Finds the ReplyMessage for a server message in a table of known texts; no match gives kOther.
 */
#include "control/reply_message.h"

namespace {

struct MessageRow {
  const char* text;
  ReplyMessage message;
};

constexpr MessageRow kMessages[] = {
    {"login error", ReplyMessage::kLoginError},
    {"version fail", ReplyMessage::kVersionFail},
    {"file exists", ReplyMessage::kFileExists},
    {"file uploading", ReplyMessage::kFileUploading},
};

}  // namespace

ReplyMessage MessageOf(const std::string& message) {
  for (const MessageRow& row : kMessages) {
    // Case counts too: "Login Error" would be kOther.
    if (message == row.text) return row.message;
  }
  return ReplyMessage::kOther;
}

/*
 * Matches a value's name to its member, decodes the value with the codec key and stores it as text
 * or, through ReplyInt32 and ReplyInt64, as a number.
 */
#include "control/server_info.h"

#include "control/codec.h"
#include "control/reply_value.h"

bool ServerInfo::SetEncodedField(const std::string& name, const std::string& encoded) {
  std::string* text = nullptr;
  if (name == "sIp") {
    text = &sIp;
  } else if (name == "sId") {
    text = &sId;
  } else if (name == "sPassword") {
    text = &sPassword;
  } else if (name == "sType") {
    text = &sType;
  } else if (name == "nPort") {
    nPort = ReplyInt32(DecodeValue(encoded, CodecKey()));
  } else if (name == "nServerNo") {
    nServerNo = ReplyInt64(DecodeValue(encoded, CodecKey()));
  } else {
    // Returning before the count keeps unknown elements from bringing nFieldsSeen closer to
    // kFieldCount.
    return false;
  }
  if (text != nullptr) *text = DecodeValue(encoded, CodecKey());
  ++nFieldsSeen;
  return true;
}

// A storage server as the control server lists it: every value arrives encoded and is stored decoded.
#pragma once

#include <cstdint>
#include <string>

// One storage server record.
struct ServerInfo {
  int64_t nServerNo = 0;
  int32_t nPort = -1;
  uint32_t nFieldsSeen = 0;  // values stored so far; a server is complete with six
  std::string sIp;           // host name or dotted address
  std::string sId;           // FTP user
  std::string sPassword;     // FTP password
  std::string sType;         // "dak", "wem" or "zor"

  static constexpr uint32_t kFieldCount = 6;

  // Decodes and stores the value of a server key ("sIp", "nPort", "sId", "sPassword", "sType", "nServerNo");
  // false for any other name.
  bool SetEncodedField(const std::string& name, const std::string& encoded);
};

// Helpers for the reply-walk tests: encoded server rows as the control server writes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "control/codec.h"

namespace vesk::test {

inline std::string Encoded(const std::string& value) { return EncodeValue(value, CodecKey()); }

// "<name>encoded value</name>" for each pair.
inline std::string EncodedFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string xml;
  for (const auto& [name, value] : fields) xml += "<" + name + ">" + Encoded(value) + "</" + name + ">";
  return xml;
}

// A complete server row.
inline std::string ServerRow(const std::string& ip, int port, const std::string& user, const std::string& password,
                             const std::string& type, long long serverNo) {
  return "<row>" +
         EncodedFields({{"sIp", ip},
                        {"nPort", std::to_string(port)},
                        {"sId", user},
                        {"sPassword", password},
                        {"sType", type},
                        {"nServerNo", std::to_string(serverNo)}}) +
         "</row>";
}

}  // namespace vesk::test

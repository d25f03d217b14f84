// Credential codec of the control server (repeating-key XOR written as signed decimal numbers, then Base64),
// the form encoding of the log post, and percent-encoding of query values.
#pragma once

#include <string>
#include <string_view>

// Encodes a credential with key: each byte XORed with the repeating key, written as signed decimal numbers
// each followed by the separator, the whole in Base64.
std::string EncodeValue(std::string_view text, std::string_view key);
// Decodes what EncodeValue made with the same key (up to the first zero byte of the Base64 text).
std::string DecodeValue(std::string_view encoded, std::string_view key);
// Letters and digits kept, blank as "+", every other byte "%xx" in lowercase hex.
std::string FormEncode(std::string_view bytes);
// RFC 3986 query value: unreserved characters (A-Z a-z 0-9 - . _ ~) kept, every other byte "%XX".
std::string PercentEncode(std::string_view bytes);

// The codec key: the library's version text.
std::string CodecKey();

#include "control/codec.h"

#include <cstdint>

#include "platform/settings.h"

namespace {

constexpr char kSeparator = '\x08';
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SignedByte(char c) {
  return static_cast<int>(static_cast<int8_t>(c));
}

// Keeps ASCII letters, digits and the bytes of keep; a blank becomes "+" when blankAsPlus is set; every
// other byte becomes "%" and two hex digits, upper or lower case.
std::string EscapeBytes(std::string_view bytes, std::string_view keep, bool blankAsPlus, bool upperHex) {
  const char* digits = upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (blankAsPlus && b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    const int value = Base64Value(c);
    if (value < 0) continue;  // padding, line ends and blanks are skipped
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // An incomplete last group still yields its whole bytes.
  if (count == 2) {
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

// Decimal number at the start of text: an optional minus sign and digits; anything else reads as 0. Only the
// low byte of the number is used, so it is kept modulo 2^32 however long the digits run.
int ParseNumber(std::string_view text) {
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  return static_cast<int>(negative ? 0u - value : value);
}

}  // namespace

std::string EncodeValue(std::string_view text, std::string_view key) {
  if (key.empty()) key = std::string_view("\0", 1);  // an empty key combines with zero
  std::string numbers;
  size_t p = 0;
  for (char t : text) {
    const int v = SignedByte(t) ^ SignedByte(key[p]);
    numbers += std::to_string(v);
    numbers += kSeparator;
    if (++p >= key.size()) p = 0;
  }
  return Base64Encode(numbers);
}

std::string DecodeValue(std::string_view encoded, std::string_view key) {
  if (key.empty()) key = std::string_view("\0", 1);
  std::string decoded = Base64Decode(encoded);
  // The decoded bytes are a zero-terminated text.
  const size_t zero = decoded.find('\0');
  if (zero != std::string::npos) decoded.resize(zero);
  std::string out;
  size_t l = 0;
  size_t p = 0;
  while (true) {
    const size_t separator = decoded.find(kSeparator, l);
    if (separator == std::string::npos || separator == 0) break;
    const int number = ParseNumber(std::string_view(decoded).substr(l, separator - l));
    const int v = number ^ SignedByte(key[p]);
    out += static_cast<char>(v & 0xFF);
    l = separator + 1;
    if (++p >= key.size()) p = 0;
  }
  return out;
}

std::string FormEncode(std::string_view bytes) {
  return EscapeBytes(bytes, "", true, false);
}

std::string PercentEncode(std::string_view bytes) {
  return EscapeBytes(bytes, "-._~", false, true);
}

std::string CodecKey() {
  return vesk::platform::VersionText();
}

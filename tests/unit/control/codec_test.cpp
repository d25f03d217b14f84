#include "control/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kKey = "4.2.7";

struct EncodeCase {
  std::string text;
  std::string encoded;
};

// Expected values worked out by hand from the codec rule (XOR with the key, signed decimal, backspace after
// each number, Base64).
const EncodeCase kEncodeCases[] = {
    {"", ""},
    {"a", "ODUI"},  // 97 ^ 52 = 85
    {"hello", "OTIINzUIOTQINjYIODgI"},
    {"abcdef", "ODUINzYIODEINzQIODIIODII"},  // byte 6 meets the key's first byte again: 82
    {"4.2.7", "MAgwCDAIMAgwCA=="},           // equal bytes give 0
    {"user01", "NjUIOTMIODcIOTIINwg1CA=="},
    {"P@ss w0rd!", "MTAwCDExMAg2NQg5MwgyMwg2NwgzMAg2NAg3NAgyMgg="},
    {"\xea\xb0\x80", "LTM0CC05OAgtNzgI"},  // UTF-8 bytes >= 128 give negative numbers
    {"\x7f\x80\xff", "NzUILTgyCC01MQg="},
};

TEST(Codec, EncodesKnownValuesAndDecodesThemBack) {
  for (const EncodeCase& c : kEncodeCases) {
    EXPECT_EQ(EncodeValue(c.text, kKey), c.encoded) << c.text;
    EXPECT_EQ(DecodeValue(c.encoded, kKey), c.text) << c.encoded;
  }
}

TEST(Codec, RoundTripsEveryNonZeroByteAndLongTexts) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(DecodeValue(EncodeValue(all, kKey), kKey), all);
  std::string longText;
  for (int i = 0; i < 5000; ++i) longText += static_cast<char>('A' + i % 50);
  EXPECT_EQ(DecodeValue(EncodeValue(longText, kKey), kKey), longText);
  // Any key works both ways, also one longer than the text.
  EXPECT_EQ(DecodeValue(EncodeValue("abc", "a-much-longer-key"), "a-much-longer-key"), "abc");
}

TEST(Codec, EncodedLengthIsFourPerThreeBytesOfNumbers) {
  // "a" -> "85\b" (3 bytes) -> 4 characters; "ab" -> "85\b76\b" (6 bytes) -> 8; "4" -> "0\b" (2) -> 4 with
  // "=".
  EXPECT_EQ(EncodeValue("ab", kKey).size(), 8u);
  EXPECT_EQ(EncodeValue("4", kKey), "MAg=");
}

TEST(Codec, DecodeSkipsCharactersOutsideTheAlphabet) {
  const std::string clean = EncodeValue("user01", kKey);
  std::string broken;
  for (size_t i = 0; i < clean.size(); ++i) {
    broken += clean[i];
    if (i % 4 == 3) broken += "\r\n";
    if (i % 7 == 2) broken += ' ';
  }
  EXPECT_EQ(DecodeValue(broken, kKey), "user01");
  EXPECT_EQ(DecodeValue("", kKey), "");
}

TEST(Codec, DecodeOfGarbageNeverFails) {
  // Each of these is decoded without error; what comes out is whatever the rule gives.
  const char* garbage[] = {"!!!!", "====", "A", "AB", "ABC", "////////", "\xff\xfe\x80", "Zm9vYmFy"};
  for (const char* text : garbage) {
    const std::string result = DecodeValue(text, kKey);
    EXPECT_LE(result.size(), std::string(text).size()) << text;
  }
  // "Zm9vYmFy" is "foobar": no separator, so nothing.
  EXPECT_EQ(DecodeValue("Zm9vYmFy", kKey), "");
}

TEST(Codec, DecodeNumberRules) {
  auto b64 = [](const std::string& numbers) {
    // Base64 of the intermediate text, made with the encoder's own alphabet through a known round trip.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= numbers.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(numbers[i]) << 16) |
                         (static_cast<unsigned char>(numbers[i + 1]) << 8) |
                         static_cast<unsigned char>(numbers[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (numbers.size() - i == 1) {
      const unsigned v = static_cast<unsigned char>(numbers[i]) << 16;
      out += alphabet[(v >> 18) & 63];
      out += alphabet[(v >> 12) & 63];
      out += "==";
    } else if (numbers.size() - i == 2) {
      const unsigned v =
          (static_cast<unsigned char>(numbers[i]) << 16) | (static_cast<unsigned char>(numbers[i + 1]) << 8);
      out += alphabet[(v >> 18) & 63];
      out += alphabet[(v >> 12) & 63];
      out += alphabet[(v >> 6) & 63];
      out += '=';
    }
    return out;
  };
  // Text after the last separator is dropped.
  EXPECT_EQ(DecodeValue(b64("85\b76"), kKey), "a");
  // A number that is not decimal reads as 0: its byte is the key byte itself.
  EXPECT_EQ(DecodeValue(b64("xy\b"), kKey), "4");
  // A separator at the very start ends the walk at once.
  EXPECT_EQ(DecodeValue(b64("\b85\b"), kKey), "");
  // Only the low 8 bits of a big number count: 341 = 0x155 -> 0x55 ^ '4' = 'a'.
  EXPECT_EQ(DecodeValue(b64("341\b"), kKey), "a");
  // Also beyond 32 bits: 4294967381 = 0x100000055, and -4294967211 has the low byte 0x55 as well.
  EXPECT_EQ(DecodeValue(b64("4294967381\b"), kKey), "a");
  EXPECT_EQ(DecodeValue(b64("-4294967211\b"), kKey), "a");
  // Only a minus sign may lead: "+85" is not decimal and reads as 0.
  EXPECT_EQ(DecodeValue(b64("+85\b"), kKey), "4");
  // The decoded bytes are a zero-terminated text: everything after a zero byte is ignored.
  EXPECT_EQ(DecodeValue(b64(std::string("85\b\0"
                                        "76\b",
                                        7)),
                        kKey),
            "a");
}

TEST(FormEncode, KeepsLettersAndDigitsAndEscapesTheRest) {
  EXPECT_EQ(FormEncode("abcXYZ019"), "abcXYZ019");
  EXPECT_EQ(FormEncode("a b&c"), "a+b%26c");
  EXPECT_EQ(FormEncode("\n"), "%0a");
  EXPECT_EQ(FormEncode("\xb0"), "%b0");
  EXPECT_EQ(FormEncode(std::string("\0-._~", 5)), "%00%2d%2e%5f%7e");
  EXPECT_EQ(FormEncode(""), "");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_LE(FormEncode(all).size(), all.size() * 3);
}

TEST(PercentEncode, KeepsUnreservedCharactersOnly) {
  EXPECT_EQ(PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(PercentEncode("a b+c&d=e/f?"), "a%20b%2Bc%26d%3De%2Ff%3F");
  EXPECT_EQ(PercentEncode("\xea\xb0\x80"), "%EA%B0%80");
  EXPECT_EQ(PercentEncode(std::string("\0", 1)), "%00");
}

TEST(Codec, KeyIsTheVersionText) {
  unsetenv("VESK_VERSION");
  EXPECT_EQ(CodecKey(), "4.2.7");
}

}  // namespace

// Text helpers of the `vesk` command.
#include "vesk_text.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk/vesk.h"
#include "vesk_platform.h"

// The codes as the library's header names them, where it does.
#ifdef VESK_ERROR_UPLOAD_IN_PROGRESS
static_assert(vesk_cli::kErrorUploadInProgress == VESK_ERROR_UPLOAD_IN_PROGRESS);
// One macro stands for its whole group: a header that defines the first name but lacks another
// fails to compile here.
static_assert(vesk_cli::kErrorEmptyFile == VESK_ERROR_EMPTY_FILE);
static_assert(vesk_cli::kErrorSourceChanged == VESK_ERROR_SOURCE_CHANGED);
#endif
#ifdef VESK_ERROR_DISK_SPACE
static_assert(vesk_cli::kErrorFileOpen == VESK_ERROR_FILE_OPEN);
static_assert(vesk_cli::kErrorDiskSpace == VESK_ERROR_DISK_SPACE);
#endif

namespace vesk_cli {

// Formats in two passes, the first only to measure. The first pass uses up arguments, so the
// second needs its own copy; va_end on arguments stays with the caller.
std::string FormatList(const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  const int length = vsnprintf(nullptr, 0, format, arguments);
  // A negative length means the formatting failed and gives an empty text, as a length of zero
  // does.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is for the terminating zero, which lands on the string's own terminator.
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatList(format, arguments);
  va_end(arguments);
  return text;
}

// The result carries its own quotes, so callers put it into a JSON format with a bare %s. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 text as it is; with a signed char they could
// compare below 0x20 and be escaped.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += Format("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The word quoted for a POSIX shell when it holds anything but plain characters.
std::string ShellWord(const std::string& word) {
  // An empty word has to be quoted, or the shell would drop the argument.
  bool plain = !word.empty();
  for (char c : word) {
    if (!(isalnum(static_cast<unsigned char>(c)) || strchr("-_./:=@,+", c) != nullptr)) plain = false;
  }
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Divides by 1024 until the amount is below it or TiB is reached: 1023 gives "1023 B", 1536 gives
// "1.5 KiB". Negative values show as 0 B.
std::string Bytes(int64_t value) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double amount = static_cast<double>(value < 0 ? 0 : value);
  int unit = 0;
  while (amount >= 1024.0 && unit < 4) {
    amount /= 1024.0;
    ++unit;
  }
  return unit == 0 ? Format("%.0f %s", amount, units[unit]) : Format("%.1f %s", amount, units[unit]);
}

// 125 gives 2:05 and 3725 gives 1:02:05. A negative value means unknown, as SecondsLeft returns
// when there is no rate or total yet.
std::string Duration(int64_t seconds) {
  if (seconds < 0) return "--:--";
  if (seconds >= 3600) {
    return Format("%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
  }
  return Format("%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
}

const char* ErrorMeaning(int code) {
  switch (code) {
    case 1: return "FTP connection failed";
    case 2: return "FTP login failed";
    case 3: return "FTP upload failed";
    case 4: return "FTP download failed";
    case kErrorFileOpen: return "file open failed";
    case kErrorDiskSpace: return "not enough disk space";
    case kErrorUploadInProgress: return "another upload of the same bytes is in progress";
    case kErrorEmptyFile: return "file is empty";
    case kErrorSourceChanged: return "the file changed while it was uploaded";
    default: return "no error code reported";
  }
}

// ShowTransferEnd puts this between JSON quotes without escaping it, so the codes must stay free
// of quotes, backslashes and control characters. An error without a short code gives an empty
// text.
const char* ErrorCodeText(int code) {
  switch (code) {
    case 1: return "F1";
    case 2: return "F2";
    case 3: return "F3";
    case 4: return "F4";
    case kErrorFileOpen: return "F7";
    case kErrorDiskSpace: return "F8";
    case kErrorEmptyFile: return "S1";
    case kErrorSourceChanged: return "M1";
    default: return "";
  }
}

std::string ErrorName(int code) { return Format("%s, %s", ErrorCodeText(code), ErrorMeaning(code)); }

// These are the FTP failures in ErrorMeaning; file and source errors lie outside the range.
bool NetworkError(int code) { return code >= 1 && code <= 4; }

namespace {

// The length of the UTF-8 sequence at text[at] (0 when it is not one), and its code point.
size_t Utf8Sequence(const std::string& text, size_t at, uint32_t* point) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length; a continuation byte in this place gives 0.
  size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // The mask keeps the lead byte's payload bits. For C3 A9 it leaves 3, and the loop makes (3 <<
  // 6) | 0x29 = 0xE9.
  uint32_t value = length == 1 ? c : (c & (0x7f >> length));
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next >> 6) != 2) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  // The least code point for each length, indexed by length, rejects overlong forms: C0 80 decodes
  // to 0, below 0x80. Surrogates and values past 0x10FFFF are refused as well.
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *point = value;
  return length;
}

// The range 0x80 to 0x9f takes two bytes in UTF-8, so the test needs the decoded point and not
// single bytes.
bool ControlPoint(uint32_t point) { return point < 0x20 || point == 0x7f || (point >= 0x80 && point <= 0x9f); }

}  // namespace

// A byte that does not decode as UTF-8 counts as a control character too.
bool HasControlCharacters(const std::string& name) {
  for (size_t at = 0; at < name.size();) {
    uint32_t point = 0;
    const size_t length = Utf8Sequence(name, at, &point);
    if (length == 0 || ControlPoint(point)) return true;
    at += length;
  }
  return false;
}

// Builds the name from adjoining pieces that the shell joins again: '...' for readable text and
// $'...' for control characters and undecodable bytes. A name of a, line feed, b becomes
// 'a'$'\n''b'.
std::string QuotedName(const std::string& name) {
  bool plain = !name.empty();
  for (char c : name) {
    if (strchr(" \t\n'\"\\$`!*?[]{}()<>|&;#~=%^", c) != nullptr) plain = false;
  }
  if (plain && !HasControlCharacters(name)) return name;
  std::string out;
  bool quoted = false;  // inside '...'
  for (size_t at = 0; at < name.size();) {
    uint32_t point = 0;
    const size_t length = Utf8Sequence(name, at, &point);
    if (length == 0 || ControlPoint(point)) {
      if (quoted) out += "'";
      quoted = false;
      out += "$'";
      // An undecodable byte is escaped alone, and decoding starts afresh at the next one. A
      // control point is escaped byte by byte: U+0085 gives \302\205.
      for (size_t k = 0; k < (length == 0 ? 1 : length); ++k) {
        const unsigned char c = static_cast<unsigned char>(name[at + k]);
        switch (c) {
          case '\a': out += "\\a"; break;
          case '\b': out += "\\b"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\v': out += "\\v"; break;
          case '\f': out += "\\f"; break;
          case '\r': out += "\\r"; break;
          default: out += Format("\\%03o", c);
        }
      }
      out += "'";
      at += length == 0 ? 1 : length;
      continue;
    }
    if (!quoted) out += "'";
    quoted = true;
    if (name[at] == '\'') {
      out += "'\\''";
    } else {
      out.append(name, at, length);
    }
    at += length;
  }
  if (quoted) out += "'";
  return out;
}

bool ParseNumber(const char* text, int64_t minValue, int64_t maxValue, int64_t* value) {
  // strtoll would skip leading blanks and take a sign, so the first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = strtoll(text, &end, 10);
  // errno catches overflow, where strtoll returns a clamped number, and *end catches trailing
  // text. On failure *value is left untouched.
  if (errno != 0 || *end != '\0' || parsed < minValue || parsed > maxValue) return false;
  *value = parsed;
  return true;
}

// A rate as curl takes it: a decimal number of bytes per second, optionally with a fraction and one of the
// suffixes K, M, G (either case; powers of 1024). False for anything else and for more than 2^62.
bool ParseRate(const std::string& text, int64_t* rate) {
  size_t at = 0;
  double number = 0;
  // One digit on either side of the point is enough: "5." and ".5" pass, "." alone does not.
  bool digits = false;
  while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
    number = number * 10 + (text[at++] - '0');
    digits = true;
  }
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    for (++at; at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at, scale /= 10) {
      number += (text[at] - '0') * scale;
      digits = true;
    }
  }
  if (!digits) return false;
  double unit = 1;
  if (at < text.size()) {
    switch (text[at++]) {
      case 'k': case 'K': unit = 1024.0; break;
      case 'm': case 'M': unit = 1024.0 * 1024; break;
      case 'g': case 'G': unit = 1024.0 * 1024 * 1024; break;
      default: return false;
    }
  }
  // Nothing may follow the suffix: "1.5K" gives 1536, while "10KB" is refused.
  if (at != text.size()) return false;
  const double bytes = number * unit;
  // Checked before the cast, since converting a double that does not fit int64_t is undefined.
  if (bytes > 4611686018427387904.0) return false;
  *rate = static_cast<int64_t>(bytes);
  return true;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // A slash is accepted beside the platform's own separator, so a folder ending in either gets no
  // second one.
  if (!folder.empty() && (folder.back() == '/' || folder.back() == kPathSeparator)) return folder + name;
  return folder + kPathSeparator + name;
}

std::string Setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  // A variable set to nothing counts as unset, so an empty VESK_CONTROL_PORT still gives 8080 in
  // ControlAddress.
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace vesk_cli

/*
 * Builds strings from printf-style patterns in two passes, one to measure and one to write, so
 * long results are not cut off; a null pattern or a formatting error gives an empty string.
 */
#include "platform/text_format.h"

#include <cstdio>

namespace vesk::platform {

std::string FormatTextList(const char* pattern, va_list arguments) {
  if (pattern == nullptr) return std::string();
  // Measuring uses up the list it reads, so it works on a copy.
  va_list measure;
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, pattern, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), pattern, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string FormatText(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  std::string text = FormatTextList(pattern, arguments);
  va_end(arguments);
  return text;
}

}  // namespace vesk::platform

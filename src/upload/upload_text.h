// printf-style formatting of log lines and error descriptions of the upload engine.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace vesk::upload {

inline std::string Format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
inline std::string Format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), pattern, args);
    text.resize(static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

}  // namespace vesk::upload

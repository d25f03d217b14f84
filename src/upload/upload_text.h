// printf-style formatting of log lines and error descriptions of the upload engine.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/text_format.h"

namespace vesk::upload {

inline std::string Format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
inline std::string Format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  std::string text = vesk::platform::FormatTextList(pattern, args);
  va_end(args);
  return text;
}

}  // namespace vesk::upload

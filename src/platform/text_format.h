// printf-style formatting into a std::string of any length: the one formatter of log lines, error texts
// and descriptions. Patterns are checked by the compiler as C99 printf patterns on every system.
#pragma once

#include <cstdarg>
#include <string>

namespace vesk::platform {

std::string FormatText(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
// The same over an argument list (for functions that take a pattern of their own).
std::string FormatTextList(const char* pattern, va_list arguments) __attribute__((format(gnu_printf, 1, 0)));

}  // namespace vesk::platform

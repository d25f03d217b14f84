// printf-style formatting into a std::string of any length: the one formatter of log lines, error texts
// and descriptions. Patterns are checked by the compiler as C99 printf patterns on every system.
#pragma once

#include <cstdarg>
#include <string>

// The compiler's check of a printf pattern (argument numbers as for the format attribute): GCC checks the
// C99 patterns as gnu_printf, on Windows too; clang knows them as printf.
#if defined(__clang__)
#define VESK_PRINTF_PATTERN(pattern, first) __attribute__((format(printf, pattern, first)))
#else
#define VESK_PRINTF_PATTERN(pattern, first) __attribute__((format(gnu_printf, pattern, first)))
#endif

namespace vesk::platform {

std::string FormatText(const char* pattern, ...) VESK_PRINTF_PATTERN(1, 2);
// The same over an argument list (for functions that take a pattern of their own).
std::string FormatTextList(const char* pattern, va_list arguments) VESK_PRINTF_PATTERN(1, 0);

}  // namespace vesk::platform

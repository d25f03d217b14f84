// Text helpers of the `vesk` command: formatting, JSON and shell quoting, sizes and durations, numbers and
// rates as the command line gives them, the library's error codes, paths and settings.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace vesk_cli {

std::string FormatList(const char* format, va_list arguments);
std::string Format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
// The text as a JSON string, quotes included.
std::string JsonText(const std::string& text);
// The word quoted for a POSIX shell when it holds anything but plain characters.
std::string ShellWord(const std::string& word);
// A byte count with a binary unit ("1.5 MiB"), and seconds as m:ss or h:mm:ss ("--:--" when unknown).
std::string Bytes(int64_t value);
std::string Duration(int64_t seconds);
// The meaning of a code of Vesk_GetError.
const char* ErrorMeaning(int code);

// The library's error codes that concern the local file.
constexpr int kErrorFileOpen = 5;
constexpr int kErrorDiskSpace = 6;

// A decimal number from minValue to maxValue, and nothing else.
bool ParseNumber(const char* text, int64_t minValue, int64_t maxValue, int64_t* value);
bool ParseRate(const std::string& text, int64_t* rate);
std::string JoinPath(const std::string& folder, const std::string& name);
// An environment variable, or fallback when it is unset or empty.
std::string Setting(const char* name, const char* fallback);

}  // namespace vesk_cli

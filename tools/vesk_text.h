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
// The meaning of a code of Vesk_GetError, and the code text of the error record it stands for (F1 to F4,
// F7, F8): the one name of an error in every message, the logs and the control server's reports.
const char* ErrorMeaning(int code);
const char* ErrorCodeText(int code);
// "F8, not enough disk space" for a code of Vesk_GetError.
std::string ErrorName(int code);
// Whether an error of Vesk_GetError comes from the network or the storage servers (worth another attempt),
// not from this machine.
bool NetworkError(int code);

// Whether a name holds control characters (C0, DEL, C1) or bytes that are not UTF-8.
bool HasControlCharacters(const std::string& name);
// The name as ls shows it on a terminal: plain when it holds nothing a shell or a terminal would take for
// something else, else quoted ('a b'), with control characters as $'\n' parts ('a'$'\n''b').
std::string QuotedName(const std::string& name);

// The library's error codes that concern the local file.
constexpr int kErrorFileOpen = 5;
constexpr int kErrorDiskSpace = 6;
// The upload's answers that are no transfer error: another upload of the same bytes is in progress (the call
// returned its file number, nothing was stored), the file is empty, the file changed while it was uploaded.
constexpr int kErrorUploadInProgress = 7;
constexpr int kErrorEmptyFile = 8;
constexpr int kErrorSourceChanged = 9;

// A decimal number from minValue to maxValue, and nothing else.
bool ParseNumber(const char* text, int64_t minValue, int64_t maxValue, int64_t* value);
bool ParseRate(const std::string& text, int64_t* rate);
std::string JoinPath(const std::string& folder, const std::string& name);
// An environment variable, or fallback when it is unset or empty.
std::string Setting(const char* name, const char* fallback);

}  // namespace vesk_cli

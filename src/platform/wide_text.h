// Windows helpers of the platform layer: UTF-8 <-> UTF-16 for the wide-character system calls, and system
// error codes as the errno values the shared interfaces report. Used by the Windows sources only.
#pragma once

#include <string>

namespace vesk::platform {

// UTF-8 text as UTF-16 (invalid sequences become U+FFFD), and back.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
std::string Narrow(const wchar_t* text, size_t length);

// errno value of a Win32 error code (GetLastError) or a Winsock error code; EIO when there is none closer.
int ErrnoFromSystemError(unsigned long error);
// The Win32 or Winsock error code closest to an errno value; 0 when there is none.
unsigned long SystemErrorFromErrno(int error);
// The system's message text of a Win32 or Winsock error code, as UTF-8 without the trailing line end.
std::string SystemErrorText(unsigned long error);

}  // namespace vesk::platform

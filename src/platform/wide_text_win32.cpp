/*
 * Converts text between UTF-8 and UTF-16 and maps system error codes to errno values and back for
 * the Windows code. Both conversions ask the system for the needed size first and then fill a
 * string of just that size. Both error lookups scan one table from the top, so the order of its
 * rows decides the answer wherever a value occurs twice. The functions keep no state between
 * calls.
 */
#include "platform/wide_text.h"

#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace vesk::platform {
namespace {

// One row of the table, read in both directions. Several system codes may share an errno value:
// ERROR_BAD_NETPATH becomes ENOENT, but ENOENT goes back to ERROR_FILE_NOT_FOUND, so a new row
// belongs below the row that should stay the reverse answer.
struct ErrorPair {
  unsigned long system;
  int errnoValue;
};

// The first pair of an errno value is the one SystemErrorFromErrno gives back.
constexpr ErrorPair kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_INVALID_DRIVE, ENODEV},
    {ERROR_NOT_READY, ENODEV},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_OPERATION_ABORTED, ECANCELED},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAEHOSTDOWN, EHOSTUNREACH},
    {WSAHOST_NOT_FOUND, EHOSTUNREACH},
    {WSANO_DATA, EHOSTUNREACH},
    {WSATRY_AGAIN, EAGAIN},
    {WSANOTINITIALISED, ENETDOWN},
};

}  // namespace

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The explicit length means that no terminator is counted or written, and zero characters inside
  // the text survive. The two UTF-8 bytes C3 A9 give length 1.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

int ErrnoFromSystemError(unsigned long error) {
  for (const ErrorPair& pair : kErrors) {
    if (pair.system == error) return pair.errnoValue;
  }
  // Reached for 0 as well, since no row holds it.
  return EIO;
}

unsigned long SystemErrorFromErrno(int error) {
  for (const ErrorPair& pair : kErrors) {
    // EPIPE gives ERROR_BROKEN_PIPE, as its row stands above the one of WSAESHUTDOWN.
    if (pair.errnoValue == error) return pair.system;
  }
  return 0;
}

std::string SystemErrorText(unsigned long error) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, so the argument is the address of the pointer, cast to the
  // type the call declares, and LocalFree must release it. Inserts are ignored because no
  // arguments are passed for placeholders such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = Narrow(buffer, length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace vesk::platform

// The Win32 calls behind File (the shared checks are in file_common.cpp).
#include "platform/file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <cerrno>
#include <climits>

#include "platform/wide_text.h"

namespace vesk::platform {
namespace {

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Largest block of one ReadFile or WriteFile call.
constexpr size_t kMaxBlock = 1u << 30;

bool CurrentPosition(HANDLE handle, LARGE_INTEGER& position) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(handle, zero, &position, FILE_CURRENT) != 0;
}

bool MoveTo(HANDLE handle, uint64_t offset) {
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(handle, target, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

bool File::OpenPath(const std::string& path, Mode mode) {
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  // Directories open for reading (as they do on POSIX systems), so that IsDirectory can tell them apart.
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      flags |= FILE_FLAG_BACKUP_SEMANTICS;
      break;
    case Mode::kReadWrite: break;
    case Mode::kCreate: disposition = CREATE_ALWAYS; break;
    case Mode::kAppend: access = GENERIC_WRITE; break;
  }
  // Other handles may read, write and delete meanwhile, as with POSIX descriptors; not inherited.
  const HANDLE handle = CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder opened for writing is refused as "access denied"; it is reported as the folder it is.
    const DWORD attributes = error == ERROR_ACCESS_DENIED ? GetFileAttributesW(Widen(path).c_str()) : 0;
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    m_nLastError = folder ? EISDIR : ErrnoFromSystemError(error);
    return false;
  }
  m_fd = reinterpret_cast<intptr_t>(handle);
  m_bAppend = mode == Mode::kAppend;
  return true;
}

std::FILE* OpenLogStream(const std::string& path, bool append) {
  if (path.empty()) return nullptr;
  const std::wstring wide = Widen(path);
  std::FILE* file = nullptr;
  // Readers are welcome; other writers are kept out while the log is open ("N": not inherited).
  if (append && _waccess(wide.c_str(), 2) == 0) {
    file = _wfsopen(wide.c_str(), L"r+bN", _SH_DENYWR);
    if (file != nullptr) std::fseek(file, 0, SEEK_END);
  }
  if (file == nullptr) file = _wfsopen(wide.c_str(), L"w+bN", _SH_DENYWR);
  return file;
}

void File::Close() {
  if (m_fd >= 0) {
    CloseHandle(AsHandle(m_fd));
    m_fd = -1;
  }
  m_bAppend = false;
}

bool File::SeekTo(uint64_t offset) {
  if (!MoveTo(AsHandle(m_fd), offset)) {
    m_nLastError = ErrnoFromSystemError(GetLastError());
    return false;
  }
  return true;
}

bool File::SeekEnd() {
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(AsHandle(m_fd), zero, nullptr, FILE_END) == 0) {
    m_nLastError = ErrnoFromSystemError(GetLastError());
    return false;
  }
  return true;
}

int64_t File::ReadSome(void* buffer, size_t length) {
  DWORD done = 0;
  const DWORD wanted = static_cast<DWORD>(length < kMaxBlock ? length : kMaxBlock);
  if (ReadFile(AsHandle(m_fd), buffer, wanted, &done, nullptr) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    m_nLastError = ErrnoFromSystemError(error);
    return -1;
  }
  return static_cast<int64_t>(done);
}

int64_t File::WriteAll(const char* bytes, size_t length) {
  const HANDLE handle = AsHandle(m_fd);
  size_t total = 0;
  while (total < length) {
    if (m_bAppend) SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_END);
    const size_t rest = length - total;
    DWORD done = 0;
    const BOOL ok = WriteFile(handle, bytes + total, static_cast<DWORD>(rest < kMaxBlock ? rest : kMaxBlock), &done, nullptr);
    if (ok == 0 || done == 0) {
      m_nLastError = ok == 0 ? ErrnoFromSystemError(GetLastError()) : ENOSPC;
      return total > 0 ? static_cast<int64_t>(total) : -1;
    }
    total += done;
  }
  return static_cast<int64_t>(total);
}

namespace {

// Runs step(handle, total, at) -- one positioned ReadFile or WriteFile of the rest from byte total on, at
// the offset in at -- until length bytes are done, the step reports the end (0 bytes) or fails. A
// positioned call moves the file position of a synchronous handle: it is put back afterwards. The count
// done, or -1 when a failure came before any byte (the error in lastError).
template <typename Step>
int64_t Positioned(HANDLE handle, size_t length, uint64_t offset, int& lastError, Step step) {
  LARGE_INTEGER saved{};
  if (!CurrentPosition(handle, saved)) {
    lastError = ErrnoFromSystemError(GetLastError());
    return -1;
  }
  size_t total = 0;
  bool failed = false;
  while (total < length) {
    OVERLAPPED at{};
    const uint64_t position = offset + total;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const size_t rest = length - total;
    DWORD done = 0;
    if (step(handle, total, static_cast<DWORD>(rest < kMaxBlock ? rest : kMaxBlock), &done, &at) == 0) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) {
        lastError = ErrnoFromSystemError(error);
        failed = true;
      }
      break;
    }
    if (done == 0) break;
    total += done;
  }
  SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
  return failed && total == 0 ? -1 : static_cast<int64_t>(total);
}

}  // namespace

int64_t File::ReadAllAt(char* bytes, size_t length, uint64_t offset) {
  return Positioned(AsHandle(m_fd), length, offset, m_nLastError,
                    [bytes](HANDLE handle, size_t total, DWORD block, DWORD* done, OVERLAPPED* at) {
                      return ReadFile(handle, bytes + total, block, done, at);
                    });
}

int64_t File::WriteAllAt(const char* bytes, size_t length, uint64_t offset) {
  return Positioned(AsHandle(m_fd), length, offset, m_nLastError,
                    [bytes](HANDLE handle, size_t total, DWORD block, DWORD* done, OVERLAPPED* at) {
                      const BOOL ok = WriteFile(handle, bytes + total, block, done, at);
                      // A write that takes nothing is a full disk.
                      if (ok != 0 && *done == 0) {
                        SetLastError(ERROR_HANDLE_DISK_FULL);
                        return FALSE;
                      }
                      return ok;
                    });
}

bool File::SyncOpen() {
  if (FlushFileBuffers(AsHandle(m_fd)) == 0) {
    m_nLastError = ErrnoFromSystemError(GetLastError());
    return false;
  }
  return true;
}

void File::StartWriteOut(uint64_t, uint64_t) {
  // The system's lazy writer already writes out as it goes; there is no call to start a range early.
}

bool File::CutTo(uint64_t length) {
  // SetEndOfFile cuts at the file position; the position is put back afterwards, as ftruncate leaves it.
  const HANDLE handle = AsHandle(m_fd);
  LARGE_INTEGER saved{};
  bool ok = CurrentPosition(handle, saved) && MoveTo(handle, length) && SetEndOfFile(handle) != 0;
  if (!ok) m_nLastError = ErrnoFromSystemError(GetLastError());
  SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
  return ok;
}

int64_t File::Size() const {
  LARGE_INTEGER size{};
  if (m_fd < 0 || GetFileSizeEx(AsHandle(m_fd), &size) == 0) return -1;
  return size.QuadPart;
}

bool File::IsDirectory() const {
  BY_HANDLE_FILE_INFORMATION info{};
  return m_fd >= 0 && GetFileInformationByHandle(AsHandle(m_fd), &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The system reads ahead on its own; there is nothing to tell it once the file is open.
void File::AdviseSequential() {}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (path.empty() || GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &info) == 0) return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

bool ReadFileStamp(const std::string& path, FileStamp& stamp) {
  if (path.empty()) return false;
  // Attributes only, sharing everything: the file's writers are not disturbed.
  const HANDLE handle = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = GetFileInformationByHandle(handle, &info) != 0 &&
                  GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)) != 0;
  CloseHandle(handle);
  if (!ok) return false;
  auto join = [](DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; };
  stamp.size = join(info.nFileSizeHigh, info.nFileSizeLow);
  stamp.modified = static_cast<int64_t>(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  stamp.changed = static_cast<int64_t>(basic.ChangeTime.QuadPart);
  stamp.volume = info.dwVolumeSerialNumber;
  stamp.index = join(info.nFileIndexHigh, info.nFileIndexLow);
  return true;
}

}  // namespace vesk::platform

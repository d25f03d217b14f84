// The parts of File that do not depend on the system: its life time and moves, and the checks every call
// makes before the system's part of it (file.cpp, file_win32.cpp) runs.
#include <cerrno>
#include <cstdint>

#include "platform/file.h"

namespace vesk::platform {

namespace {

// Largest offset or length a signed 64-bit file position holds.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(INT64_MAX);

// True for an open file and good arguments; else false with the error (EBADF, EINVAL) in lastError.
bool CanUse(intptr_t fd, bool argumentsGood, int& lastError) {
  if (fd >= 0 && argumentsGood) return true;
  lastError = fd < 0 ? EBADF : EINVAL;
  return false;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : m_fd(other.m_fd), m_nLastError(other.m_nLastError), m_bAppend(other.m_bAppend) {
  other.m_fd = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    m_nLastError = other.m_nLastError;
    m_bAppend = other.m_bAppend;
    other.m_fd = -1;
  }
  return *this;
}

bool File::Open(const std::string& path, Mode mode) {
  Close();
  if (path.empty()) {
    m_nLastError = ENOENT;
    return false;
  }
  return OpenPath(path, mode);
}

bool File::Seek(uint64_t offset) {
  return CanUse(m_fd, offset <= kMaxPosition, m_nLastError) && SeekTo(offset);
}

bool File::SeekToEnd() {
  return CanUse(m_fd, true, m_nLastError) && SeekEnd();
}

int64_t File::Read(void* buffer, size_t length) {
  if (!CanUse(m_fd, buffer != nullptr, m_nLastError)) return -1;
  return ReadSome(buffer, length);
}

int64_t File::Write(const void* buffer, size_t length) {
  if (!CanUse(m_fd, buffer != nullptr, m_nLastError)) return -1;
  return WriteAll(static_cast<const char*>(buffer), length);
}

int64_t File::ReadAt(void* buffer, size_t length, uint64_t offset) {
  if (!CanUse(m_fd, buffer != nullptr && offset <= kMaxPosition, m_nLastError)) return -1;
  return ReadAllAt(static_cast<char*>(buffer), length, offset);
}

int64_t File::WriteAt(const void* buffer, size_t length, uint64_t offset) {
  if (!CanUse(m_fd, buffer != nullptr && offset <= kMaxPosition, m_nLastError)) return -1;
  return WriteAllAt(static_cast<const char*>(buffer), length, offset);
}

bool File::Sync() { return m_fd >= 0 && SyncOpen(); }

bool File::Truncate(uint64_t length) {
  return CanUse(m_fd, length <= kMaxPosition, m_nLastError) && CutTo(length);
}

}  // namespace vesk::platform

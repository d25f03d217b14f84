// The POSIX system calls behind File (the shared checks are in file_common.cpp).
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::platform {
namespace {

// Runs write(total), which writes the rest from byte total on, until length bytes are written, again after an
// interruption. A failure, or a call that writes nothing (a full disk), ends it: the count written so far, or
// -1 when nothing was, with the error in lastError.
template <typename WriteFrom>
int64_t WriteUntilDone(size_t length, int& lastError, WriteFrom write) {
  size_t total = 0;
  while (total < length) {
    const ssize_t done = write(total);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // A call that returns 0 sets no errno, so the full disk is filled in by hand.
      lastError = done < 0 ? errno : ENOSPC;
      // When 6 of 10 bytes were written before the failure, this returns 6; a caller has to
      // compare the count with the length, not just look for -1.
      return total > 0 ? static_cast<int64_t>(total) : -1;
    }
    total += static_cast<size_t>(done);
  }
  return static_cast<int64_t>(total);
}

}  // namespace

bool File::OpenPath(const std::string& path, Mode mode) {
  // Keeps the descriptor from being passed on to a program started with exec.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kReadWrite: flags |= O_RDWR | O_CREAT; break;
    case Mode::kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    // O_APPEND makes the system move to the end of the file as part of each write, so other
    // writers' additions are not overwritten.
    case Mode::kAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
  }
  // The mode counts only when the file is created, and the process's umask takes bits away from
  // it.
  m_fd = ::open(path.c_str(), flags, 0666);
  if (m_fd < 0) {
    m_nLastError = errno;
    return false;
  }
  return true;
}

std::FILE* OpenLogStream(const std::string& path, bool append) {
  if (path.empty()) return nullptr;
  std::FILE* file = nullptr;
  if (append && access(path.c_str(), W_OK) == 0) {
    // "r+" keeps the content but starts at byte 0, hence the seek to the end; "e" closes the
    // stream on exec.
    file = std::fopen(path.c_str(), "r+be");
    if (file != nullptr) std::fseek(file, 0, SEEK_END);
  }
  if (file == nullptr) file = std::fopen(path.c_str(), "w+be");
  if (file == nullptr) return nullptr;
  // The lock is advisory and holds back only programs that also call flock. LOCK_NB keeps this
  // call from waiting for another holder.
  flock(fileno(file), LOCK_EX | LOCK_NB);
  return file;
}

// Setting m_fd to -1 makes a second call do nothing, which Open and the destructor rely on, as
// both call Close whatever the state.
void File::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

bool File::SeekTo(uint64_t offset) {
  if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    m_nLastError = errno;
    return false;
  }
  return true;
}

bool File::SeekEnd() {
  if (::lseek(m_fd, 0, SEEK_END) < 0) {
    m_nLastError = errno;
    return false;
  }
  return true;
}

// A single read, repeated only when a signal interrupted it before any byte came. It may return
// fewer bytes than asked before the end of the file, unlike ReadAllAt.
int64_t File::ReadSome(void* buffer, size_t length) {
  ssize_t done;
  do {
    done = ::read(m_fd, buffer, length);
  } while (done < 0 && errno == EINTR);
  if (done < 0) m_nLastError = errno;
  return done;
}

int64_t File::WriteAll(const char* bytes, size_t length) {
  return WriteUntilDone(length, m_nLastError, [&](size_t total) { return ::write(m_fd, bytes + total, length - total); });
}

// Goes on after short reads until length bytes or the end of the file: 100 bytes asked at offset
// 950 of a 1000-byte file return 50. An error after some bytes also returns their count, with
// m_nLastError set.
int64_t File::ReadAllAt(char* bytes, size_t length, uint64_t offset) {
  size_t total = 0;
  while (total < length) {
    const ssize_t done =
        ::pread(m_fd, bytes + total, length - total, static_cast<off_t>(offset + total));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      m_nLastError = errno;
      return total > 0 ? static_cast<int64_t>(total) : -1;
    }
    if (done == 0) break;
    total += static_cast<size_t>(done);
  }
  return static_cast<int64_t>(total);
}

int64_t File::WriteAllAt(const char* bytes, size_t length, uint64_t offset) {
  return WriteUntilDone(length, m_nLastError, [&](size_t total) {
    // Buffer and file offset advance together by total, so a short write goes on where it stopped;
    // pwrite leaves the file position alone.
    return ::pwrite(m_fd, bytes + total, length - total, static_cast<off_t>(offset + total));
  });
}

bool File::SyncOpen() {
  // EINVAL means that the descriptor is of a kind that cannot be synced, such as a pipe, and
  // counts as success.
  if (::fdatasync(m_fd) != 0 && errno != EINVAL) {
    m_nLastError = errno;
    return false;
  }
  return true;
}

void File::StartWriteOut(uint64_t offset, uint64_t length) {
  // No shared check runs before this call, so it makes its own. A length of 0 is turned away
  // because sync_file_range would take it as everything up to the end of the file.
  if (m_fd < 0 || length == 0 || offset > static_cast<uint64_t>(INT64_MAX)) return;
#if defined(__linux__)
  ::sync_file_range(static_cast<int>(m_fd), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#endif
}

bool File::CutTo(uint64_t length) {
  // A length beyond the present end makes the file longer, with the added part reading as zeros.
  if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0) {
    m_nLastError = errno;
    return false;
  }
  return true;
}

int64_t File::Size() const {
  struct stat info {};
  // Being const, this leaves m_nLastError as it was; -1 is the only sign of failure.
  if (m_fd < 0 || ::fstat(m_fd, &info) != 0) return -1;
  return info.st_size;
}

bool File::IsDirectory() const {
  struct stat info {};
  return m_fd >= 0 && ::fstat(m_fd, &info) == 0 && S_ISDIR(info.st_mode);
}

void File::AdviseSequential() {
  // Offset 0 with length 0 covers the whole file.
  if (m_fd >= 0) ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

int64_t FileSize(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

bool ReadFileStamp(const std::string& path, FileStamp& stamp) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return false;
  constexpr int64_t kNanoseconds = 1000000000;
  stamp.size = static_cast<uint64_t>(info.st_size);
  // Joins seconds and nanoseconds into one count, so that 2 s and 5 ns become 2000000005 and two
  // changes within the same second can still differ.
  stamp.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * kNanoseconds + info.st_mtim.tv_nsec;
  stamp.changed = static_cast<int64_t>(info.st_ctim.tv_sec) * kNanoseconds + info.st_ctim.tv_nsec;
  stamp.volume = static_cast<uint64_t>(info.st_dev);
  stamp.index = static_cast<uint64_t>(info.st_ino);
  return true;
}

}  // namespace vesk::platform

// Files with positioned reads and writes: POSIX descriptors, or Win32 file handles on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vesk::platform {

class File {
 public:
  enum class Mode {
    kRead,          // existing file, read only
    kReadWrite,     // existing file kept, created when missing
    kCreate,        // created empty (truncated), read and write
    kAppend,        // existing file kept, created when missing, writes go to the end
  };

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  bool Open(const std::string& path, Mode mode);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  // Moves the file position; false on failure.
  bool Seek(uint64_t offset);
  bool SeekToEnd();
  // Reads or writes at the file position (moving it). -1 on error, else the byte count (0 at the end).
  int64_t Read(void* buffer, size_t length);
  int64_t Write(const void* buffer, size_t length);
  // Reads or writes at an offset without moving the file position; loops until done, end of file or error.
  int64_t ReadAt(void* buffer, size_t length, uint64_t offset);
  int64_t WriteAt(const void* buffer, size_t length, uint64_t offset);
  // Writes go straight to the system; Sync also asks it to put them on the disk.
  bool Sync();
  // Asks the system to start writing a range out to the disk now, without waiting for it (a hint; failures
  // are ignored), so that a later Sync finds little left to do.
  void StartWriteOut(uint64_t offset, uint64_t length);
  bool Truncate(uint64_t length);
  // Size of the open file; -1 on error.
  int64_t Size() const;
  // True when the open descriptor is a directory (which opens for reading but cannot be read).
  bool IsDirectory() const;
  // Tells the system the file will be read front to back (a hint; failures are ignored).
  void AdviseSequential();
  // errno of the last failed operation (system error codes are given as their errno values).
  int LastError() const { return m_nLastError; }

 private:
  // Each call's system part (file.cpp, file_win32.cpp), run once the shared checks in file_common.cpp
  // passed: an open file, a buffer, and an offset or length a signed 64-bit file position can hold. Each
  // sets m_nLastError when it fails.
  bool OpenPath(const std::string& path, Mode mode);
  bool SeekTo(uint64_t offset);
  bool SeekEnd();
  int64_t ReadSome(void* buffer, size_t length);
  int64_t WriteAll(const char* bytes, size_t length);
  int64_t ReadAllAt(char* bytes, size_t length, uint64_t offset);
  int64_t WriteAllAt(const char* bytes, size_t length, uint64_t offset);
  bool SyncOpen();
  bool CutTo(uint64_t length);

  // The descriptor, or the Windows file handle; negative when closed.
  intptr_t m_fd = -1;
  int m_nLastError = 0;
  bool m_bAppend = false;  // Windows: every write goes to the end of the file
};

// Size of the file at path; -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// What tells that a file is still the one seen before: its size, its modification and change times as the
// system keeps them, and which file it is (device and inode on POSIX systems, volume serial number and file
// index on Windows). A write, a truncation, a restored modification time or a file put in its place under
// the same name all give another stamp.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since 1970 (POSIX), 100-nanosecond ticks since 1601 (Windows)
  int64_t changed = 0;   // the status change time (POSIX) or the change time (Windows), in the same units
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at path (a link is followed, as an open for reading follows it); false when it
// cannot be read.
bool ReadFileStamp(const std::string& path, FileStamp& stamp);

// Opens a log file as a C stream for writing. With append an existing writable file is kept and written at
// its end; otherwise (or when it cannot be written) the file is created empty. The stream is not inherited
// by child processes, and other writers that ask are kept out while it is open. Null on failure.
std::FILE* OpenLogStream(const std::string& path, bool append);

}  // namespace vesk::platform

// The system's side of job folders (job_folder.h): a lock file held from the moment it exists, folders made
// only when they are new, and the process's id. On POSIX systems the lock is an
// flock(2) lock, which the system drops when its process ends however it ends, and which two opens of one
// file conflict on even inside one process; on Windows it is a file kept open without sharing.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::platform {

class HeldFile {
 public:
  enum class Take {
    kTaken,    // the file is held here now
    kHeld,     // someone else holds it (or it cannot be opened: left alone all the same)
    kMissing,  // no such file
  };

  HeldFile() = default;
  // Lets go of the file, which stays.
  ~HeldFile() { Release(false); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Makes the file at path, which must not exist yet, held from its first moment on: no other process ever
  // finds it free while this one lives. False when it exists or cannot be made.
  bool Create(const std::string& path);
  // Holds an existing file that nobody holds.
  Take TryTake(const std::string& path);
  // Lets go of the file, deleting it first when remove is set.
  void Release(bool remove);
  bool IsHeld() const { return m_handle != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t m_handle = kNone;  // descriptor, or Windows file handle
  std::string m_strPath;
};

// Makes one directory that does not exist yet; false when it exists or cannot be made.
bool MakeNewDirectory(const std::string& path);
// Removes a directory when it is empty.
bool RemoveEmptyDirectory(const std::string& path);
uint32_t CurrentProcessId();

}  // namespace vesk::platform

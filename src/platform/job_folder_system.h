// The system's side of job folders (job_folder.h): a folder opened as itself and held open, a lock file held
// from the moment it exists, folders made only when they are new, and the process's id.
//
// A HeldFolder is never reached through a link: on POSIX systems it is opened with O_NOFOLLOW and must belong
// to this process's user, and every file operation inside it goes through its descriptor (openat, unlinkat),
// so that a link planted in place of its name later leads nowhere; on Windows a reparse point (symbolic link,
// junction) is refused, and the folder is kept open without delete sharing, so that nobody can rename it or
// put anything else under its name while it is held. On POSIX systems the lock is an flock(2) lock, which the
// system drops when its process ends however it ends, and which two opens of one file conflict on even inside
// one process; on Windows it is a file kept open without sharing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::platform {

class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder() { Close(); }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Opens the directory at path when it is a directory itself (no link, no reparse point) that this user
  // owns. False otherwise, with an errno value in LastError.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return m_handle != kNone; }
  const std::string& Path() const { return m_strPath; }
  int LastError() const { return m_nLastError; }
  // Names of the entries directly in the folder that are not directories (files and links), sorted.
  bool ListFiles(std::vector<std::string>& names) const;
  // Deletes the entry name of the folder: a link itself, never what it leads to.
  bool DeleteEntry(const std::string& name) const;
  // The folder's descriptor (POSIX) or handle (Windows), for HeldFile.
  intptr_t Handle() const { return m_handle; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t m_handle = kNone;
  std::string m_strPath;
  int m_nLastError = 0;
};

class HeldFile {
 public:
  enum class Take {
    kTaken,    // the file is held here now
    kHeld,     // someone else holds it (or it cannot be opened, or it is a link: left alone all the same)
    kMissing,  // no such file
  };

  HeldFile() = default;
  // Lets go of the file, which stays.
  ~HeldFile() { Release(false); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Makes the file name in folder, which must not exist yet, held from its first moment on: no other process
  // ever finds it free while this one lives. False when it exists or cannot be made. The folder stays open
  // while the file is held.
  bool Create(const HeldFolder& folder, const std::string& name);
  // Holds an existing file of folder that nobody holds; a link is never followed.
  Take TryTake(const HeldFolder& folder, const std::string& name);
  // Lets go of the file, deleting it first when remove is set.
  void Release(bool remove);
  bool IsHeld() const { return m_handle != kNone; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t m_handle = kNone;  // descriptor, or Windows file handle
  intptr_t m_folder = kNone;  // the folder's descriptor (POSIX), not owned
  std::string m_strName;
  std::string m_strPath;
};

// Makes one directory that does not exist yet (a link of that name counts as existing); false when it exists
// or cannot be made, with an errno value in error.
bool MakeNewDirectory(const std::string& path, int* error = nullptr);
// Removes a directory when it is empty (never what a link of that name leads to).
bool RemoveEmptyDirectory(const std::string& path);
uint32_t CurrentProcessId();

}  // namespace vesk::platform

#include "platform/job_folder_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vesk::platform {

bool HeldFolder::Open(const std::string& path) {
  Close();
  m_nLastError = 0;
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link in place of the folder fails with ELOOP (or ENOTDIR for a link to a file).
    m_nLastError = path.empty() ? ENOENT : errno;
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    m_nLastError = EPERM;
    close(fd);
    return false;
  }
  m_handle = fd;
  m_strPath = path;
  return true;
}

void HeldFolder::Close() {
  if (m_handle == kNone) return;
  close(static_cast<int>(m_handle));
  m_handle = kNone;
  m_strPath.clear();
}

bool HeldFolder::ListFiles(std::vector<std::string>& names) const {
  names.clear();
  if (m_handle == kNone) return false;
  const int fd = static_cast<int>(m_handle);
  // The listing reads a descriptor of its own, from the start (a duplicate shares the position).
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* directory = fdopendir(copy);
  if (directory == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(directory);
  while (const struct dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDirectory = fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (!isDirectory) names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return true;
}

bool HeldFolder::DeleteEntry(const std::string& name) const {
  return m_handle != kNone && !name.empty() && unlinkat(static_cast<int>(m_handle), name.c_str(), 0) == 0;
}

bool HeldFile::Create(const HeldFolder& folder, const std::string& name) {
  Release(false);
  if (!folder.IsOpen() || name.empty()) return false;
  const int dir = static_cast<int>(folder.Handle());
  // Made and locked under a name of its own first, then given its name: a file of that name is never free.
  const std::string fresh = name + ".new";
  const int fd = openat(dir, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat existing {};
  const bool free = fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  if (!free || flock(fd, LOCK_EX | LOCK_NB) != 0 || renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
    unlinkat(dir, fresh.c_str(), 0);
    close(fd);
    return false;
  }
  m_handle = fd;
  m_folder = dir;
  m_strName = name;
  return true;
}

HeldFile::Take HeldFile::TryTake(const HeldFolder& folder, const std::string& name) {
  Release(false);
  if (!folder.IsOpen() || name.empty()) return Take::kMissing;
  const int dir = static_cast<int>(folder.Handle());
  const int fd = openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Take::kMissing : Take::kHeld;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Take::kHeld;
  }
  // Taken only after its last holder deleted it: the name is gone (or names another file now).
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0 || held.st_nlink == 0 || fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    close(fd);
    return Take::kMissing;
  }
  m_handle = fd;
  m_folder = dir;
  m_strName = name;
  return Take::kTaken;
}

void HeldFile::Release(bool remove) {
  if (m_handle == kNone) return;
  // Deleted while still held, so that nobody takes it in between.
  if (remove) unlinkat(static_cast<int>(m_folder), m_strName.c_str(), 0);
  close(static_cast<int>(m_handle));
  m_handle = kNone;
  m_folder = kNone;
  m_strName.clear();
}

bool MakeNewDirectory(const std::string& path, int* error) {
  const bool made = !path.empty() && mkdir(path.c_str(), 0700) == 0;
  if (error != nullptr) *error = made ? 0 : (path.empty() ? ENOENT : errno);
  return made;
}

bool RemoveEmptyDirectory(const std::string& path) {
  // rmdir never follows a link of that name: it fails on it (ENOTDIR).
  return !path.empty() && rmdir(path.c_str()) == 0;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace vesk::platform

#include "platform/job_folder_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vesk::platform {

bool HeldFile::Create(const std::string& path) {
  Release(false);
  // Made and locked under a name of its own first, then given its name: a file of that name is never free.
  const std::string fresh = path + ".new";
  const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat existing {};
  const bool free = lstat(path.c_str(), &existing) != 0 && errno == ENOENT;
  if (!free || flock(fd, LOCK_EX | LOCK_NB) != 0 || std::rename(fresh.c_str(), path.c_str()) != 0) {
    unlink(fresh.c_str());
    close(fd);
    return false;
  }
  m_handle = fd;
  m_strPath = path;
  return true;
}

HeldFile::Take HeldFile::TryTake(const std::string& path) {
  Release(false);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Take::kMissing : Take::kHeld;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return Take::kHeld;
  }
  // Taken only after its last holder deleted it: the name is gone (or names another file now).
  struct stat held {};
  struct stat named {};
  if (fstat(fd, &held) != 0 || held.st_nlink == 0 || stat(path.c_str(), &named) != 0 ||
      named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    close(fd);
    return Take::kMissing;
  }
  m_handle = fd;
  m_strPath = path;
  return Take::kTaken;
}

void HeldFile::Release(bool remove) {
  if (m_handle == kNone) return;
  // Deleted while still held, so that nobody takes it in between.
  if (remove) unlink(m_strPath.c_str());
  close(static_cast<int>(m_handle));
  m_handle = kNone;
  m_strPath.clear();
}

bool MakeNewDirectory(const std::string& path) {
  return !path.empty() && mkdir(path.c_str(), 0700) == 0;
}

bool RemoveEmptyDirectory(const std::string& path) {
  return !path.empty() && rmdir(path.c_str()) == 0;
}

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace vesk::platform

#include "platform/job_folder.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/folder.h"
#include "platform/paths.h"

namespace vesk::platform {

namespace {

// Attempts at making a folder: a name is taken when a folder of an ended process with the same id is still
// there, and a fresh empty folder may be cleared by another process before its lock file is made.
constexpr int kMakeAttempts = 16;

std::atomic<unsigned> g_nextSerial{1};

// Folders this process holds, which a clearing never touches whatever the lock says (flock locks are only
// emulated on some network file systems, where two opens of one process do not conflict).
std::mutex& OwnLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& OwnFolders() {
  static std::set<std::string> folders;
  return folders;
}
bool IsOwnFolder(const std::string& path) {
  std::lock_guard<std::mutex> guard(OwnLock());
  return OwnFolders().count(path) != 0;
}

// Deletes the files of folder but its lock file.
void DeleteFilesOf(const HeldFolder& folder) {
  std::vector<std::string> names;
  if (!folder.ListFiles(names)) return;
  for (const std::string& name : names) {
    if (name != JobFolder::kLockName) folder.DeleteEntry(name);
  }
}

bool IsDigits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsJobFolderName(const std::string& name) {
  const size_t first = name.find('-');
  if (first == std::string::npos || first == 0) return false;
  for (size_t i = 0; i < first; ++i) {
    if (!std::islower(static_cast<unsigned char>(name[i]))) return false;
  }
  const size_t second = name.find('-', first + 1);
  return second != std::string::npos && IsDigits(name, first + 1, second) &&
         IsDigits(name, second + 1, name.size());
}

bool JobFolder::Open(const std::string& base, const std::string& kind) {
  if (!m_strPath.empty()) return true;
  if (!m_strError.empty()) return false;  // one job, one try: a job without its folder stays without one
  if (base.empty()) {
    m_strError = "no working folder";
    return false;
  }
  ClearAbandonedJobFolders(base);
  const std::string prefix = kind + "-" + std::to_string(CurrentProcessId()) + "-";
  int error = 0;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const std::string path = JoinPath(base, prefix + std::to_string(g_nextSerial++));
    // Only a folder made here and now is used: a name that exists already (a folder, a file or a link) is
    // left as it is.
    if (!MakeNewDirectory(path, &error)) {
      if (error != EEXIST) break;  // a missing or read-only base: no other name fares better
      continue;
    }
    if (m_folder.Open(path) && m_lock.Create(m_folder, kLockName)) {
      std::lock_guard<std::mutex> guard(OwnLock());
      OwnFolders().insert(path);
      m_strPath = path;
      return true;
    }
    error = m_folder.IsOpen() ? EEXIST : m_folder.LastError();
    m_folder.Close();
    RemoveEmptyDirectory(path);
  }
  m_strError = error == EEXIST ? "no free job folder name under " + base + " (" + std::to_string(kMakeAttempts) +
                                     " names taken)"
                               : base + ": " + std::strerror(error);
  return false;
}

void JobFolder::Remove() {
  if (m_strPath.empty()) return;
  if (m_lock.IsHeld()) {
    DeleteFilesOf(m_folder);
    m_lock.Release(true);
    m_folder.Close();
    RemoveEmptyDirectory(m_strPath);
    std::lock_guard<std::mutex> guard(OwnLock());
    OwnFolders().erase(m_strPath);
  }
  m_folder.Close();
  m_strPath.clear();
}

void ClearAbandonedJobFolders(const std::string& base) {
  std::vector<std::string> names;
  // Links to directories are not listed; a link put in place of a listed folder meanwhile is not opened.
  if (base.empty() || !ListDirectories(base, names)) return;
  for (const std::string& name : names) {
    if (!IsJobFolderName(name)) continue;
    const std::string path = JoinPath(base, name);
    if (IsOwnFolder(path)) continue;
    HeldFolder folder;
    if (!folder.Open(path)) continue;
    HeldFile lock;
    switch (lock.TryTake(folder, JobFolder::kLockName)) {
      case HeldFile::Take::kHeld:
        break;
      case HeldFile::Take::kMissing:
        folder.Close();
        RemoveEmptyDirectory(path);
        break;
      case HeldFile::Take::kTaken:
        DeleteFilesOf(folder);
        lock.Release(true);
        folder.Close();
        RemoveEmptyDirectory(path);
        break;
    }
  }
}

}  // namespace vesk::platform

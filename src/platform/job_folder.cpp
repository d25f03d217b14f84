#include "platform/job_folder.h"

#include <atomic>
#include <cctype>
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
void DeleteFilesOf(const std::string& folder) {
  std::vector<std::string> names;
  if (!ListFiles(folder, "", names)) return;
  for (const std::string& name : names) {
    if (name != JobFolder::kLockName) DeleteFile(JoinPath(folder, name));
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

std::string JobFolder::Open(const std::string& base, const std::string& kind) {
  if (!m_strPath.empty() || base.empty()) return m_strPath;
  ClearAbandonedJobFolders(base);
  const std::string prefix = kind + "-" + std::to_string(CurrentProcessId()) + "-";
  std::string path;
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    path = JoinPath(base, prefix + std::to_string(g_nextSerial++));
    if (!MakeNewDirectory(path)) continue;
    if (m_lock.Create(JoinPath(path, kLockName))) {
      std::lock_guard<std::mutex> guard(OwnLock());
      OwnFolders().insert(path);
      m_strPath = path;
      return m_strPath;
    }
    RemoveEmptyDirectory(path);
  }
  m_strPath = path;
  return m_strPath;
}

void JobFolder::Remove() {
  if (m_strPath.empty()) return;
  if (m_lock.IsHeld()) {
    DeleteFilesOf(m_strPath);
    m_lock.Release(true);
    RemoveEmptyDirectory(m_strPath);
    std::lock_guard<std::mutex> guard(OwnLock());
    OwnFolders().erase(m_strPath);
  }
  m_strPath.clear();
}

void ClearAbandonedJobFolders(const std::string& base) {
  std::vector<std::string> names;
  if (base.empty() || !ListDirectories(base, names)) return;
  for (const std::string& name : names) {
    if (!IsJobFolderName(name)) continue;
    const std::string folder = JoinPath(base, name);
    if (IsOwnFolder(folder)) continue;
    HeldFile lock;
    switch (lock.TryTake(JoinPath(folder, JobFolder::kLockName))) {
      case HeldFile::Take::kHeld:
        break;
      case HeldFile::Take::kMissing:
        RemoveEmptyDirectory(folder);
        break;
      case HeldFile::Take::kTaken:
        DeleteFilesOf(folder);
        lock.Release(true);
        RemoveEmptyDirectory(folder);
        break;
    }
  }
}

}  // namespace vesk::platform

/*
 * Answers volume questions on POSIX systems: free space straight from statvfs, and the file-system
 * name by way of the mount table. For the name, the path is first brought to an existing,
 * link-free absolute form and then matched against the text of /proc/self/mountinfo, where mount
 * points stand as absolute paths. Nothing is cached, so each call sees the current mounts.
 */
#include "platform/volume.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vesk::platform {

std::string VolumeOfFolder(const std::string& folder) { return folder.empty() ? std::string(".") : folder; }

namespace {

// The path made absolute with every link resolved; a missing tail is dropped until an existing parent is
// found.
std::string ResolveExisting(const std::string& path) {
  std::string candidate = path;
  if (candidate.empty()) candidate = ".";
  while (true) {
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
    const size_t slash = candidate.find_last_of('/');
    if (slash == std::string::npos) {
      candidate = ".";
    } else if (slash == 0) {
      candidate = "/";
    } else {
      // Drops the last component: with only /mnt present, /mnt/a/b is tried next as /mnt/a, then
      // as /mnt.
      candidate.resize(slash);
    }
    if (candidate == "/" || candidate == ".") {
      if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
      return std::string();
    }
  }
}

std::string ReadWholeFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool VolumeFreeBytes(const std::string& path, uint64_t& freeBytes, int* error) {
  freeBytes = 0;
  struct statvfs info {};
  if (path.empty() || statvfs(path.c_str(), &info) != 0) {
    if (error != nullptr) *error = path.empty() ? ENOENT : errno;
    return false;
  }
  // f_bfree counts units of f_frsize, so f_bsize is only the fallback for a zero there: 1000 free
  // blocks of 4096 bytes give 4096000.
  const uint64_t blockSize = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  freeBytes = static_cast<uint64_t>(info.f_bfree) * blockSize;
  return true;
}

bool VolumeFileSystemName(const std::string& path, std::string& name) {
  name.clear();
  if (path.empty()) return false;
  const std::string resolved = ResolveExisting(path);
  if (resolved.empty()) return false;
  name = FileSystemNameFromMountInfo(ReadWholeFile("/proc/self/mountinfo"), resolved);
  return !name.empty();
}

}  // namespace vesk::platform

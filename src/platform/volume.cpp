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

// Mount points in mountinfo escape blanks, tabs, line ends and backslashes as three octal digits.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// True when mountPoint is "/" or path equals it or continues it after a separator.
bool MountContains(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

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
  const uint64_t blockSize = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  freeBytes = static_cast<uint64_t>(info.f_bfree) * blockSize;
  return true;
}

std::string FileSystemNameFromMountInfo(const std::string& mountInfo, const std::string& resolvedPath) {
  std::istringstream lines(mountInfo);
  std::string line;
  std::string bestType;
  size_t bestLength = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::istringstream words(line);
    std::vector<std::string> fields;
    std::string word;
    while (words >> word) fields.push_back(word);
    if (fields.size() < 7) continue;
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string mountPoint = UnescapeMountField(fields[4]);
    if (!MountContains(mountPoint, resolvedPath)) continue;
    // A later mount on the same point hides the earlier one, so ties go to the later line.
    if (!found || mountPoint.size() >= bestLength) {
      found = true;
      bestLength = mountPoint.size();
      bestType = fields[dash + 1];
    }
  }
  if (bestType == "vfat" || bestType == "msdos" || bestType == "fat") return "FAT32";
  return bestType;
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

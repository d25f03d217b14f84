#include "platform/volume.h"

#include <sstream>
#include <vector>

// The mount-table reading shared by every build (a plain text walk; only the POSIX volume queries feed it
// the system's table).
namespace vesk::platform {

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

}  // namespace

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

}  // namespace vesk::platform

#include "platform/folder.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

namespace vesk::platform {

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern.empty()) return true;
  // Brackets and backslashes are taken literally: only "*" and "?" are wildcards.
  std::string escaped;
  escaped.reserve(pattern.size() * 2);
  for (char c : pattern) {
    if (c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fnmatch(escaped.c_str(), name.c_str(), 0) == 0;
}

bool ListFiles(const std::string& folder, const std::string& pattern, std::vector<std::string>& names) {
  names.clear();
  if (folder.empty()) return false;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + '/';
  while (const struct dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info {};
      regular = stat((prefix + name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular && MatchesPattern(name, pattern)) names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace vesk::platform

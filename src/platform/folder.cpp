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

namespace {

// Names in folder of the regular files matching pattern, or of the directories (links are followed for files
// only, as a link to a file is read as the file).
bool ListEntries(const std::string& folder, bool directories, const std::string& pattern,
                 std::vector<std::string>& names) {
  names.clear();
  if (folder.empty()) return false;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + '/';
  while (const struct dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool wanted = entry->d_type == (directories ? DT_DIR : DT_REG);
    if (entry->d_type == DT_UNKNOWN || (!directories && entry->d_type == DT_LNK)) {
      struct stat info {};
      const int result =
          directories ? lstat((prefix + name).c_str(), &info) : stat((prefix + name).c_str(), &info);
      wanted = result == 0 && (directories ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
    }
    if (wanted && MatchesPattern(name, pattern)) names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool ListFiles(const std::string& folder, const std::string& pattern, std::vector<std::string>& names) {
  return ListEntries(folder, false, pattern, names);
}

bool ListDirectories(const std::string& folder, std::vector<std::string>& names) {
  return ListEntries(folder, true, "", names);
}

}  // namespace vesk::platform

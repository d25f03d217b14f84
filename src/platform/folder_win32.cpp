#include "platform/folder.h"

#include <windows.h>

#include <algorithm>

#include "platform/wide_text.h"

namespace vesk::platform {

bool MatchesPattern(const std::string& name, const std::string& pattern) {
  if (pattern.empty()) return true;
  // "*" and "?" are the only wildcards; every other character, brackets included, stands for itself. The
  // last "*" seen is retried one character further on a mismatch (linear in practice, no recursion).
  size_t n = 0, p = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// Names in folder of the files matching pattern, or of the directories (links to directories and devices are
// neither).
bool ListEntries(const std::string& folder, bool directories, const std::string& pattern,
                 std::vector<std::string>& names) {
  names.clear();
  if (folder.empty()) return false;
  const char last = folder.back();
  const std::string search = (last == '\\' || last == '/') ? folder + "*" : folder + "\\*";
  WIN32_FIND_DATAW entry{};
  const HANDLE find =
      FindFirstFileExW(Widen(search).c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // An empty folder still has "." and ".."; a missing or unreadable one is an error.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    const DWORD attributes = entry.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) continue;
    const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isDirectory != directories) continue;
    if (directories && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    const std::string name = Narrow(entry.cFileName, wcslen(entry.cFileName));
    if (name == "." || name == "..") continue;
    if (MatchesPattern(name, pattern)) names.push_back(name);
  } while (FindNextFileW(find, &entry) != 0);
  FindClose(find);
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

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

bool ListFiles(const std::string& folder, const std::string& pattern, std::vector<std::string>& names) {
  names.clear();
  if (folder.empty()) return false;
  const char last = folder.back();
  const std::string search = (last == '\\' || last == '/') ? folder + "*" : folder + "\\*";
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileExW(Widen(search).c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                       nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // An empty folder still has "." and ".."; a missing or unreadable one is an error.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    // Folders and links to folders are left out, as are devices.
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) continue;
    const std::string name = Narrow(entry.cFileName, wcslen(entry.cFileName));
    if (MatchesPattern(name, pattern)) names.push_back(name);
  } while (FindNextFileW(find, &entry) != 0);
  FindClose(find);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace vesk::platform

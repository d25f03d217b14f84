// Folder enumeration: the ordinary files, or the folders, of one folder (no recursion).
#pragma once

#include <string>
#include <vector>

namespace vesk::platform {

// Names (not paths) of the regular files directly in folder, sorted by name. An empty pattern takes every
// file; otherwise a name must match the pattern, where "*" stands for any run of characters and "?" for one
// character (a leading dot is matched like any other character). Directories, links to directories and
// other special entries are left out. False when the folder cannot be read.
bool ListFiles(const std::string& folder, const std::string& pattern, std::vector<std::string>& names);

// Names of the directories directly in folder, sorted by name; links to directories are left out. False when
// the folder cannot be read.
bool ListDirectories(const std::string& folder, std::vector<std::string>& names);

// The pattern rule of ListFiles on one name.
bool MatchesPattern(const std::string& name, const std::string& pattern);

}  // namespace vesk::platform

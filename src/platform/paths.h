// Paths and folders: the host executable's folder, the temporary-files path, directory creation.
#pragma once

#include <string>

namespace vesk::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True for a character that separates folders in a path: the separator, and on Windows also '/'.
inline bool IsPathSeparator(char c) {
#if defined(_WIN32)
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Folder of the process's main executable, without a trailing separator.
std::string ExecutableFolder();
// The system's temporary-files folder, always ending with the path separator.
std::string TempPath();
// folder + separator + name (no doubled separator; an empty folder gives name). On Windows the separator is
// '/' when the folder's last separator is one, so that a path keeps the style it was given in.
std::string JoinPath(const std::string& folder, const std::string& name);
// Creates one directory; true when it was created or exists already as a directory.
bool CreateDirectory(const std::string& path);
// Creates a directory and every missing parent.
bool CreateDirectories(const std::string& path);
bool FileExists(const std::string& path);
bool DeleteFile(const std::string& path);

}  // namespace vesk::platform

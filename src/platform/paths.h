// Paths and folders: the host executable's folder, the temporary-files path, directory creation.
#pragma once

#include <string>

namespace vesk::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Folder of the process's main executable, without a trailing separator.
std::string ExecutableFolder();
// The system's temporary-files folder, always ending with the path separator.
std::string TempPath();
// folder + separator + name (no doubled separator; an empty folder gives name).
std::string JoinPath(const std::string& folder, const std::string& name);
// Creates one directory; true when it was created or exists already as a directory.
bool CreateDirectory(const std::string& path);
// Creates a directory and every missing parent.
bool CreateDirectories(const std::string& path);
bool FileExists(const std::string& path);
bool DeleteFile(const std::string& path);

}  // namespace vesk::platform

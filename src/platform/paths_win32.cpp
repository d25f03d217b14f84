/*
 * Does the path and folder work through the wide-character Windows functions, with Widen and
 * Narrow converting at each call. Both '\' and '/' are accepted as separators in paths that come
 * in. As the folder calls here report an existing folder as success, CreateDirectories can walk
 * down from the drive or share and try each level in turn.
 */
#include "platform/paths.h"

#include <windows.h>

#include <vector>

#include "platform/wide_text.h"

// windows.h names its own CreateDirectory and DeleteFile (macros of the W functions); these are ours.
#undef CreateDirectory
#undef DeleteFile

namespace vesk::platform {
namespace {

bool IsSeparator(char c) { return IsPathSeparator(c); }

bool IsDirectoryPath(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string ExecutableFolder() {
  // The process's main executable: the host program, not this library.
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return ".";
    // A length equal to the buffer's size means that the path was cut off, so only a smaller one
    // is taken as complete.
    if (length < buffer.size()) {
      const std::string path = Narrow(buffer.data(), length);
      const size_t slash = path.find_last_of("\\/");
      if (slash == std::string::npos) return ".";
      // "C:\host.exe" lives in "C:\", the root keeps its separator.
      if (slash == 2 && path[1] == ':') return path.substr(0, 3);
      return path.substr(0, slash);
    }
    // Doubling runs from 260 through 16640 to 33280, which exceeds the longest Windows path; if
    // even that is too small, the loop gives up.
    if (buffer.size() >= 32768) return ".";
    buffer.resize(buffer.size() * 2);
  }
}

std::string TempPath() {
  wchar_t buffer[MAX_PATH + 2] = {0};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  // When the buffer is too small the call returns the size it needs, which fails the upper check
  // and leads to the default below.
  std::string path = length > 0 && length <= MAX_PATH + 1 ? Narrow(buffer, length) : std::string();
  if (path.empty()) path = "C:\\Windows\\Temp\\";
  if (!IsSeparator(path.back())) path.push_back(kPathSeparator);
  return path;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (IsSeparator(folder.back())) return folder + name;
  const size_t last = folder.find_last_of("\\/");
  // "C:/data" and "x" give "C:/data/x", while a folder without a separator, such as "data", gives
  // "data\x".
  const char separator = last != std::string::npos ? folder[last] : kPathSeparator;
  return folder + separator + name;
}

bool CreateDirectory(const std::string& path) {
  if (path.empty()) return false;
  const std::wstring wide = Widen(path);
  if (CreateDirectoryW(wide.c_str(), nullptr) != 0) return true;
  // The error code is read before IsDirectoryPath makes another system call that could replace it.
  // A plain file of that name also gives this code, hence the second test.
  return GetLastError() == ERROR_ALREADY_EXISTS && IsDirectoryPath(wide);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  // The first folder that can be made is past the drive ("C:\") or the share ("\\server\share\").
  size_t start = 1;
  // In "C:\a\b" the search from 3 passes the root's separator and first stops at 4, which makes
  // "C:\a".
  if (path.size() >= 2 && path[1] == ':') start = 3;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // The two searches find the ends of the server and share names: 8 and 14 in
    // "\\server\share\a". If either is missing there is no parent to make, so the path gets a
    // single attempt.
    start = path.find_first_of("\\/", 2);
    if (start != std::string::npos) start = path.find_first_of("\\/", start + 1);
    if (start == std::string::npos) return CreateDirectory(path);
  }
  for (size_t pos = path.find_first_of("\\/", start); pos != std::string::npos;
       pos = path.find_first_of("\\/", pos + 1)) {
    // The result is ignored, since a share itself cannot be made this way; the final call tells
    // whether the folder exists.
    CreateDirectory(path.substr(0, pos));
  }
  return CreateDirectory(path);
}

bool FileExists(const std::string& path) {
  // Folders count too, as any readable attributes will do.
  return !path.empty() && GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DeleteFile(const std::string& path) { return !path.empty() && DeleteFileW(Widen(path).c_str()) != 0; }

}  // namespace vesk::platform

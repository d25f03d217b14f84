/*
 * Finds the program's and the temporary folder and creates, tests and deletes paths with POSIX
 * calls, on a system that offers /proc. Failures come back as false or as a usable default path,
 * never as an exception of its own. CreateDirectories relies on CreateDirectory accepting a folder
 * that exists already.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vesk::platform {

std::string ExecutableFolder() {
  char buffer[PATH_MAX + 1];
  const ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (length <= 0) return ".";
  // readlink writes no terminating zero, so the length it returns bounds the string.
  std::string path(buffer, static_cast<size_t>(length));
  const size_t slash = path.rfind(kPathSeparator);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TempPath() {
  std::string path;
  // The first variable that is set and not empty wins; TMP=/var/tmp with TMPDIR unset gives
  // "/var/tmp/".
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      path = value;
      break;
    }
  }
  if (path.empty()) path = "/tmp";
  if (path.back() != kPathSeparator) path.push_back(kPathSeparator);
  return path;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == kPathSeparator) return folder + name;
  return folder + kPathSeparator + name;
}

bool CreateDirectory(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info {};
  // The name may belong to a plain file, which counts as failure; stat follows links, so a link to
  // a folder passes.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the root's slash: "/a/b/c" tries "/a", "/a/b" and then the whole path.
  // Results for parents are ignored, as the last call decides.
  for (size_t pos = path.find(kPathSeparator, 1); pos != std::string::npos;
       pos = path.find(kPathSeparator, pos + 1)) {
    CreateDirectory(path.substr(0, pos));
  }
  return CreateDirectory(path);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

bool DeleteFile(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

}  // namespace vesk::platform

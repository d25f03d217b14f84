// Included ahead of every test source of the Windows build: the few POSIX calls the shared tests use that
// the Windows C library spells differently.
#pragma once

#if defined(_WIN32)

#include <direct.h>
#include <stdlib.h>
#include <sys/stat.h>

#ifdef __cplusplus
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
inline int mkdir(const char* path, int) { return _mkdir(path); }
#endif

#endif

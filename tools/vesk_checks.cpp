// What the `vesk` command checks on this machine before and after a transfer.
#include "vesk_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vesk_platform.h"
#include "vesk_text.h"

namespace vesk_cli {

// Why the local file of a failed transfer could not be used, with the system's words.
std::string LocalFileProblem(const Transfer& t, int error) {
  if (error == kErrorDiskSpace && t.download) {
    return Format("not enough disk space in %s for %s (%s)", t.folder.c_str(), t.name.c_str(), Bytes(t.total).c_str());
  }
  if (error == kErrorDiskSpace) return "not enough disk space for the piece files in the temporary folder";
  if (!t.download) {
    return FileReadable(t.path) ? Format("cannot read %s", t.path.c_str())
                                : Format("cannot read %s: %s", t.path.c_str(), strerror(errno));
  }
  struct stat info{};
  if (stat(t.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Format("cannot write %s: %s", t.path.c_str(), strerror(EISDIR));
  }
  FILE* file = fopen(t.path.c_str(), "r+b");
  const int openError = errno;
  if (file != nullptr) {
    fclose(file);
  } else if (openError != ENOENT || NameTaken(t.path)) {
    // There is something by that name (a dangling link also answers "no such file").
    return Format("cannot write %s: %s", t.path.c_str(), strerror(openError));
  } else if (!FolderWritable(t.folder)) {
    return Format("cannot write %s: %s", t.path.c_str(), strerror(errno));
  } else {
    // The folder lets us in, yet the file could not be made: making it here tells why.
    file = fopen(t.path.c_str(), "wbx");
    if (file == nullptr) return Format("cannot write %s: %s", t.path.c_str(), strerror(errno));
    fclose(file);
    remove(t.path.c_str());
  }
  return Format("cannot open %s", t.path.c_str());
}

// The download's folder, checked before anything is asked of the control server: kOk or a status.
int CheckDownloadFolder(Session& s) {
  const Options& o = s.options;
  Transfer& t = s.transfer;
  const std::string folder = o.positional.size() > 1 ? o.positional[1] : ".";
  std::string absolute;
  if (!AbsolutePath(folder, &absolute)) {
    Report(s, "vesk: no folder %s: %s\n", folder.c_str(), strerror(errno));
    return kUsage;
  }
  struct stat info{};
  if (stat(absolute.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Report(s, "vesk: %s is not a folder\n", folder.c_str());
    return kUsage;
  }
  if (!FolderWritable(absolute)) {
    Report(s, "vesk: cannot write into %s: %s\n", folder.c_str(), strerror(errno));
    return kUsage;
  }
  t.folder = absolute;
  return kOk;
}

int Exists(Session& s, const std::string& path) {
  if (s.options.resume || s.options.force) return kOk;
  Report(s, "vesk: %s already exists; --resume continues it, --force overwrites it\n", path.c_str());
  return kUsage;
}

// The target file: never an existing one unless --resume or --force says what to do with it.
int CheckDownloadTarget(Session& s, const std::string& name) {
  const std::string path = JoinPath(s.transfer.folder, name);
  struct stat info{};
  // Anything by that name counts, a link that leads nowhere too.
  if (stat(path.c_str(), &info) != 0) return NameTaken(path) ? Exists(s, path) : kOk;
  if (!S_ISDIR(info.st_mode)) return Exists(s, path);
  Report(s, "vesk: %s is a folder; give it as DIR, or name a file (--name NAME, -o PATH)\n", path.c_str());
  return kUsage;
}

// The upload's file, checked before anything is registered: kOk or a status.
int CheckUploadFile(Session& s) {
  Transfer& t = s.transfer;
  const std::string& given = s.options.positional[0];
  std::string absolute;
  if (!AbsolutePath(given, &absolute)) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), strerror(errno));
    return kUsage;
  }
  struct stat info{};
  if (stat(absolute.c_str(), &info) != 0) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), strerror(errno));
    return kUsage;
  }
  if (!S_ISREG(info.st_mode)) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), S_ISDIR(info.st_mode) ? strerror(EISDIR) : "not a regular file");
    return kUsage;
  }
  if (!FileReadable(absolute)) {
    Report(s, "vesk: cannot read %s: %s\n", given.c_str(), strerror(errno));
    return kUsage;
  }
  t.path = absolute;
  t.name = s.options.nameGiven ? s.options.name : BaseName(absolute);
  t.total = static_cast<int64_t>(info.st_size);
  return kOk;
}

// Everything that can be checked on this machine before the login.
int CheckLocal(Session& s) {
  const std::string& c = s.options.command;
  if (c == "upload") return CheckUploadFile(s);
  if (c != "download") return kOk;
  const int status = CheckDownloadFolder(s);
  if (status != kOk || !s.options.nameGiven) return status;
  return CheckDownloadTarget(s, s.options.name);
}

}  // namespace vesk_cli

// What the `vesk` command checks on this machine before and after a transfer.
#include "vesk_checks.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vesk_platform.h"
#include "vesk_text.h"

namespace vesk_cli {

// Why the local file of a failed transfer could not be used, with the system's words.
std::string LocalFileProblem(const Transfer& t, int error) {
  if (error == kErrorDiskSpace) {
    // The disk, its free space now, and what the file needs.
    const std::string folder = t.download ? t.folder : "the temporary folder";
    int64_t free = 0;
    const std::string room =
        FreeBytes(t.download ? t.folder : TemporaryFolder(), &free) ? Bytes(free) + " free" : "free space unknown";
    return t.download ? Format("not enough disk space in %s for %s: %s, the file needs %s (%s)", folder.c_str(),
                               QuotedName(t.name).c_str(), room.c_str(), Bytes(t.total).c_str(), strerror(ENOSPC))
                      : Format("not enough disk space for the piece files in %s: %s (%s)", TemporaryFolder().c_str(),
                               room.c_str(), strerror(ENOSPC));
  }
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
  if (TargetBusy(path)) {
    Report(s, "vesk: %s is being written by another run of vesk; it is left as it is\n", path.c_str());
    return kUsage;
  }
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
  if (info.st_size == 0) {
    // The service stores no empty file: refused before anything is registered.
    Report(s, "vesk: %s is empty; the service stores no empty files\n", given.c_str());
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

int64_t FileLength(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
}

namespace {

// Words of the system and of the FTP client that tell why a connection or a transfer failed; network says
// whether the network or a server is at fault.
struct CauseWord {
  const char* text;
  bool network;
};
const CauseWord kCauseWords[] = {
    {"Connection refused", true},  {"Connection reset by peer", true}, {"Connection timed out", true},
    {"Network is unreachable", true}, {"No route to host", true},     {"Host is unreachable", true},
    {"Broken pipe", true},         {"Connect Timeout!", true},         {"no reply within", true},
    {"No space left on device", false}, {"Input/output error", false}, {"Permission denied", false},
};

// Length of an IPv4 address and port ("ADDRESS:PORT") at text[at], or 0 when there is none there.
size_t AddressPortAt(const std::string& text, size_t at) {
  size_t i = at;
  for (int part = 0; part < 4; ++part) {
    const size_t digits = i;
    while (i < text.size() && i - digits < 3 && isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
    if (i == digits) return 0;
    const char next = part < 3 ? '.' : ':';
    if (i >= text.size() || text[i] != next) return 0;
    ++i;
  }
  const size_t port = i;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
  return i == port ? 0 : i - at;
}

// The storage server a log line names: "(ADDRESS:PORT[type])" or "(ADDRESS:PORT@user/)".
std::string ServerOf(const std::string& line) {
  for (size_t open = line.find('('); open != std::string::npos; open = line.find('(', open + 1)) {
    const size_t length = AddressPortAt(line, open + 1);
    if (length == 0) continue;
    std::string server = "storage server " + line.substr(open + 1, length);
    const size_t after = open + 1 + length;
    for (const char* type : {"dak", "wem", "zor"}) {
      if (line.compare(after, 5, std::string("[") + type + "]") == 0) server += std::string(" (") + type + ")";
    }
    return server;
  }
  return std::string();
}

}  // namespace

LoggedCause CauseInLog(const std::string& logFolder, bool download) {
  LoggedCause cause;
  if (logFolder.empty()) return cause;
  FILE* file = fopen(JoinPath(logFolder, download ? "DownloadLog.txt" : "UploadLog.txt").c_str(), "rb");
  if (file == nullptr) return cause;
  char line[4096];
  while (fgets(line, sizeof line, file) != nullptr) {
    for (const CauseWord& word : kCauseWords) {
      if (strstr(line, word.text) == nullptr) continue;
      const std::string server = ServerOf(line);
      cause.text = server.empty() ? word.text : server + ": " + word.text;
      cause.network = word.network;
      break;
    }
  }
  fclose(file);
  return cause;
}

}  // namespace vesk_cli

// What the `vesk` command checks on this machine: the download's folder and target, the upload's file, and
// why a local file could not be used when a transfer failed on it.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_progress.h"
#include "vesk_session.h"

namespace vesk_cli {

// Everything that can be checked on this machine before the login: kOk or a status, its message reported.
int CheckLocal(Session& s);
// The download's target file by that name in the checked folder: kOk or a status.
int CheckDownloadTarget(Session& s, const std::string& name);
// Why the local file of a failed transfer could not be used, with the system's words.
std::string LocalFileProblem(const Transfer& t, int error);

// The size of the regular file at path; 0 when there is none.
int64_t FileLength(const std::string& path);
// Why a transfer failed, as the last line of this run's job log that tells it says: the storage server
// (address and port, and its type where the line gives it) and the system's reason or the FTP client's time
// limit, "storage server 127.0.8.11:2121 (wem): Connection refused"; network tells whether the network or
// a server is at fault. Empty when the log tells nothing.
struct LoggedCause {
  std::string text;
  bool network = false;
};
LoggedCause CauseInLog(const std::string& logFolder, bool download);

}  // namespace vesk_cli

// What the `vesk` command checks on this machine: the download's folder and target, the upload's file, and
// why a local file could not be used when a transfer failed on it.
#pragma once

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

}  // namespace vesk_cli

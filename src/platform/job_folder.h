// A job's own folder of working files, under the working folder that every job shares, in this process and
// in other processes that were given the same folder. The folder "<kind>-<process id>-<serial>" holds the
// lock file ".lock", held by its owner for as long as the JobFolder lives (HeldFile: the system lets go of it
// when the owning process ends, however it ends). A job clears nothing outside its own folder but job folders
// that nobody holds: those whose owner ended without removing them.
#pragma once

#include <string>

#include "platform/job_folder_system.h"

namespace vesk::platform {

class JobFolder {
 public:
  static constexpr const char* kLockName = ".lock";

  JobFolder() = default;
  ~JobFolder() { Remove(); }
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;

  // Makes and holds a new folder of the kind (letters) under base, after clearing the abandoned job folders
  // there, and returns its path. Once it has a folder a JobFolder keeps it: a later call returns the same
  // path, whatever base it names. An empty base gives an empty path (no folder). When no folder can be made
  // (a missing or read-only base), the path a folder would have: writes into it then fail, as writes into a
  // missing working folder do.
  std::string Open(const std::string& base, const std::string& kind);
  // The folder's path; empty before Open.
  const std::string& Path() const { return m_strPath; }
  // True while the folder is held.
  bool IsHeld() const { return m_lock.IsHeld(); }
  // Deletes the folder with the files in it and lets go of it.
  void Remove();

 private:
  HeldFile m_lock;
  std::string m_strPath;
};

// Removes every job folder directly in base that no live job holds: one whose lock file is free, and an empty
// one without a lock file (a folder cut short while it was being made or removed). Other folders and files
// stay, and so does a job folder that holds files but no lock file.
void ClearAbandonedJobFolders(const std::string& base);

// True for a name of the form JobFolder gives its folders.
bool IsJobFolderName(const std::string& name);

}  // namespace vesk::platform

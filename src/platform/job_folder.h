// A job's own folder of working files, under the working folder that every job shares, in this process and
// in other processes that were given the same folder. The folder "<kind>-<process id>-<serial>" is made by
// the job itself (a name already taken, also by a link, is never used), opened as itself (HeldFolder: never
// through a link) and holds the lock file ".lock", held by its owner for as long as the JobFolder lives
// (HeldFile: the system lets go of it when the owning process ends, however it ends). A job clears nothing
// outside its own folder but job folders that nobody holds: those whose owner ended without removing them;
// every deletion goes through the folder it was opened as, never through a link.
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
  // there; true when the job holds its folder. Once it has a folder a JobFolder keeps it: a later call
  // succeeds with the same folder, whatever base it names. When no folder can be made (no base, a missing or
  // read-only base, every name tried already taken), false with the reason in Error() and no path; a later
  // call then fails the same way, so that a job never gets a folder after it has been refused one.
  bool Open(const std::string& base, const std::string& kind);
  // The folder's path; empty while no folder is held.
  const std::string& Path() const { return m_strPath; }
  // Why Open failed ("" while it has not).
  const std::string& Error() const { return m_strError; }
  // True while the folder is held.
  bool IsHeld() const { return m_lock.IsHeld(); }
  // The held folder, for listing and deleting its files through it (never through a link).
  const HeldFolder& Folder() const { return m_folder; }
  // Deletes the folder with the files in it and lets go of it.
  void Remove();

 private:
  HeldFolder m_folder;
  HeldFile m_lock;
  std::string m_strPath;
  std::string m_strError;
};

// Removes every job folder directly in base that no live job holds: one whose lock file is free, and an empty
// one without a lock file (a folder cut short while it was being made or removed). Other folders and files
// stay, and so do a job folder that holds files but no lock file, a link at a job folder's name and anything
// a link leads to.
void ClearAbandonedJobFolders(const std::string& base);

// True for a name of the form JobFolder gives its folders.
bool IsJobFolderName(const std::string& name);

}  // namespace vesk::platform

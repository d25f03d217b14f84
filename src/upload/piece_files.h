// Piece files in a working folder. Identical pieces share one file (the name comes from the content), so a
// file is counted once per queued item that names it and deleted only when the last of them has been
// verified on its server. The counts are process-wide, so that clearing a working folder at the start of a
// job leaves alone the files that a parked job still has to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// True while some job still counts the file at path.
bool PieceFileHeld(const std::string& path);

// The files one job has written and not yet released. Thread-safe.
class CPieceFiles {
 public:
  CPieceFiles() = default;
  // Forgets (without deleting) every file the job still counts: they stay until a folder clear.
  ~CPieceFiles();
  CPieceFiles(const CPieceFiles&) = delete;
  CPieceFiles& operator=(const CPieceFiles&) = delete;

  // Counts the file at path for one more item and writes bytes at its start (without truncating; a shared
  // file gets the same bytes again). False when the file cannot be opened or written: the count is dropped
  // again, and the file deleted when nobody else counts it.
  bool Write(const std::string& path, const void* bytes, size_t length);
  // One item naming path was verified: drops its count and deletes the file once nobody counts it.
  void Release(const std::string& path);
  // Items of this job that still count path.
  int Count(const std::string& path) const;

 private:
  mutable std::mutex m_csFiles;
  std::map<std::string, int> m_counts;
};

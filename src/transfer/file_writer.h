// Locked positioned reads and writes of a download's target file: each seek and its read or write is one
// unit, so several threads can write disjoint ranges of the file at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "transfer/rate_limiter.h"

class CFileWriter {
 public:
  CFileWriter() = default;
  virtual ~CFileWriter();
  CFileWriter(const CFileWriter&) = delete;
  CFileWriter& operator=(const CFileWriter&) = delete;

  // Opens for reading and writing, keeping an existing file's content and creating a missing one.
  bool Open(const std::string& path);
  // A writer that stands for a part of another (a piece's view of the target file) overrides Write.
  virtual bool Write(const void* data, uint64_t offset, uint32_t length);
  bool Read(void* data, uint64_t offset, uint32_t length);
  // Starts writing a finished range out to the disk while the transfers go on (write-behind), so that the
  // flush of Close finds little left to write.
  void StartWriteOut(uint64_t offset, uint64_t length);
  // A fault hook of the tests and benchmarks, a slow disk behind a quick cache: the disk takes the finished
  // ranges at bytesPerSecond, one after another, and StartWriteOut returns only once it has taken its range
  // (each wait is bounded by the ranges booked before it). 0 (the default) is off. Set before the transfers.
  void SetDiskRate(int64_t bytesPerSecond);
  // Flushes and closes; closing a closed writer does nothing.
  void Close();
  bool IsOpen() const;
  // Size of the open file; -1 when closed.
  int64_t Size() const;
  // Cuts the open file to length bytes.
  bool Truncate(uint64_t length);
  std::string GetLastError() const;
  // The errno value of the first write that failed since the writer was opened (a full disk, an I/O error);
  // 0 while every write went through. It stays: a job that cannot write its target cannot finish it.
  int WriteFailure() const { return m_nWriteFailure.load(); }

  // The lock that makes each seek and its read or write one unit. A transfer whose watchdog abandons a
  // thread inside a write never leaves it held: the write always returns and releases it.
  std::mutex& Lock() { return m_csLock; }

 private:
  void SetLastError(const std::string& text);
  // Keeps the first write failure's errno value (EIO when the system gave none).
  void NoteWriteFailure(int error);

  mutable std::mutex m_csLock;
  vesk::platform::File m_file;
  mutable std::mutex m_csError;
  std::string m_strLastError;
  std::atomic<int> m_nWriteFailure{0};
  std::unique_ptr<CRateLimiter> m_disk;  // the slow disk of the fault hook, or null
};

/*
 * Serves reads and writes at given offsets on one shared file from several threads. One lock
 * covers the file and its position, so a seek cannot be separated from the transfer that relies on
 * it. A second lock covers the error text alone, which lets GetLastError answer while a write is
 * blocked. Where both are held, the file lock is taken first; taking them the other way round
 * could deadlock. The first write error is kept apart as an atomic value until the next Open.
 */
#include "transfer/file_writer.h"

#include <cerrno>
#include <cstdio>

namespace {
// The cast makes the argument match %u, so a pattern must hold exactly one such field; longer
// results are cut to 63 characters.
std::string Format(const char* pattern, int number) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, static_cast<unsigned>(number));
  return text;
}
}  // namespace

CFileWriter::~CFileWriter() { Close(); }

bool CFileWriter::Open(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_csLock);
  m_nWriteFailure = 0;
  if (m_file.Open(path, vesk::platform::File::Mode::kReadWrite)) return true;
  SetLastError(Format("%u", m_file.LastError()));
  return false;
}

bool CFileWriter::Write(const void* data, uint64_t offset, uint32_t length) {
  if (data == nullptr) {
    SetLastError("data is NULL");
    return false;
  }
  int64_t written = 0;
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(m_csLock);
    if (!m_file.Seek(offset)) {
      NoteWriteFailure(m_file.LastError());
      SetLastError(Format("Seek Fail:%u", m_file.LastError()));
      return false;
    }
    written = m_file.Write(data, length);
    if (written < 0) {
      NoteWriteFailure(m_file.LastError());
      SetLastError(Format("Write Fail:%u", m_file.LastError()));
      return false;
    }
    // Read under the lock, since another thread's next call could replace the file's error before
    // it is used below.
    error = m_file.LastError();
  }
  if (static_cast<uint64_t>(written) != length) {
    // A short write has its reason in the file's error (a full disk stops a write part way).
    NoteWriteFailure(error);
    SetLastError("Write Length Dif");
    return false;
  }
  return true;
}

bool CFileWriter::Read(void* data, uint64_t offset, uint32_t length) {
  if (data == nullptr) {
    SetLastError("data is NULL");
    return false;
  }
  std::lock_guard<std::mutex> guard(m_csLock);
  if (!m_file.Seek(offset)) {
    SetLastError(Format("Seek Fail:%u", m_file.LastError()));
    return false;
  }
  // Short reads are continued. Asking for 10 bytes at offset 95 of a 100-byte file gets 5, then
  // meets the end and returns false.
  uint32_t total = 0;
  while (total < length) {
    const int64_t done = m_file.Read(static_cast<char*>(data) + total, length - total);
    if (done <= 0) break;
    total += static_cast<uint32_t>(done);
  }
  return total == length;
}

void CFileWriter::SetDiskRate(int64_t bytesPerSecond) {
  m_disk = bytesPerSecond > 0 ? std::make_unique<CRateLimiter>(bytesPerSecond) : nullptr;
}

void CFileWriter::StartWriteOut(uint64_t offset, uint64_t length) {
  // The slow disk's wait comes first, outside the lock: other threads' writes go on meanwhile.
  if (m_disk) m_disk->Acquire(static_cast<int64_t>(length), [] { return false; });
  // The hint needs no seek: positioned writes of other threads go on meanwhile under the lock.
  std::lock_guard<std::mutex> guard(m_csLock);
  m_file.StartWriteOut(offset, length);
}

void CFileWriter::Close() {
  std::lock_guard<std::mutex> guard(m_csLock);
  if (!m_file.IsOpen()) return;
  m_file.Sync();
  m_file.Close();
}

bool CFileWriter::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_csLock);
  return m_file.IsOpen();
}

int64_t CFileWriter::Size() const {
  std::lock_guard<std::mutex> guard(m_csLock);
  return m_file.IsOpen() ? m_file.Size() : -1;
}

bool CFileWriter::Truncate(uint64_t length) {
  std::lock_guard<std::mutex> guard(m_csLock);
  return m_file.Truncate(length);
}

void CFileWriter::NoteWriteFailure(int error) {
  int none = 0;
  // Only a stored 0 is replaced: ENOSPC followed by EIO stays ENOSPC.
  m_nWriteFailure.compare_exchange_strong(none, error != 0 ? error : EIO);
}

void CFileWriter::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_csError);
  m_strLastError = text;
}

std::string CFileWriter::GetLastError() const {
  std::lock_guard<std::mutex> guard(m_csError);
  return m_strLastError;
}

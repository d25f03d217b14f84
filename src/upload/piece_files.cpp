#include "upload/piece_files.h"

#include "platform/file.h"
#include "platform/paths.h"

namespace {

// Counts of every job, by path; guarded by TableLock().
std::map<std::string, int>& Table() {
  static std::map<std::string, int> table;
  return table;
}

std::mutex& TableLock() {
  static std::mutex lock;
  return lock;
}

void DropCount(std::map<std::string, int>& counts, const std::string& path, int by) {
  auto it = counts.find(path);
  if (it == counts.end()) return;
  it->second -= by;
  if (it->second <= 0) counts.erase(it);
}

}  // namespace

bool PieceFileHeld(const std::string& path) {
  std::lock_guard<std::mutex> guard(TableLock());
  return Table().count(path) != 0;
}

CPieceFiles::~CPieceFiles() {
  std::lock_guard<std::mutex> guard(TableLock());
  for (const auto& [path, count] : m_counts) DropCount(Table(), path, count);
}

bool CPieceFiles::Write(const std::string& path, const void* bytes, size_t length) {
  // The file is counted before it is written, under the table lock: from then on no release of an earlier
  // item deletes it. The write itself holds no lock, so the builders and the releases of other files never
  // wait for one another's disk.
  {
    std::lock_guard<std::mutex> tableGuard(TableLock());
    std::lock_guard<std::mutex> guard(m_csFiles);
    ++m_counts[path];
    ++Table()[path];
  }
  vesk::platform::File file;
  const bool written = file.Open(path, vesk::platform::File::Mode::kReadWrite) &&
                       (length == 0 || file.WriteAt(bytes, length, 0) == static_cast<int64_t>(length));
  file.Close();
  if (!written) Release(path);
  return written;
}

void CPieceFiles::Release(const std::string& path) {
  std::lock_guard<std::mutex> tableGuard(TableLock());
  {
    std::lock_guard<std::mutex> guard(m_csFiles);
    if (m_counts.count(path) == 0) return;
    DropCount(m_counts, path, 1);
  }
  DropCount(Table(), path, 1);
  if (Table().count(path) == 0) vesk::platform::DeleteFile(path);
}

int CPieceFiles::Count(const std::string& path) const {
  std::lock_guard<std::mutex> guard(m_csFiles);
  auto it = m_counts.find(path);
  return it == m_counts.end() ? 0 : it->second;
}

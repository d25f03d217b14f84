/*
 * Takes one stamp of a file and compares fresh ones with it; the first difference found gives the
 * text. Begin has to come before Check, which reads the path and stamp it stored under the same
 * lock.
 */
#include "upload/source_watch.h"

#include "upload/upload_text.h"

using vesk::upload::Format;

void CSourceWatch::Begin(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bBegun) return;
  m_bBegun = true;
  m_strPath = path;
  // A failed read is not reported here; Check turns it into a difference, even if the file has
  // appeared since.
  m_bStamped = vesk::platform::ReadFileStamp(path, m_stamp);
}

bool CSourceWatch::Begun() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bBegun;
}

std::string CSourceWatch::Check(uint64_t size) {
  vesk::platform::FileStamp now;
  std::string difference;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const bool read = vesk::platform::ReadFileStamp(m_strPath, now);
    if (!read) {
      difference = "it can no longer be found";
    } else if (!m_bStamped) {
      // Identity is compared before size and times, so a replacement with equal size and times is
      // still noticed.
      difference = "it could not be found when the upload began";
    } else if (now.volume != m_stamp.volume || now.index != m_stamp.index) {
      difference = "another file has taken its name";
    } else if (now.size != size || now.size != m_stamp.size) {
      difference = Format("its size is %" PRIu64 " bytes, not %" PRIu64, now.size, size);
    } else if (now.modified != m_stamp.modified) {
      difference = "its modification time moved";
    } else if (now.changed != m_stamp.changed) {
      difference = "its change time moved (it was written to, or its times were set)";
    }
  }
  if (!difference.empty()) m_bChanged = true;
  return difference;
}

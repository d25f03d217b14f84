/*
 * Keeps one C stream behind a mutex, so that lines from several threads come out whole and one
 * after another. Open closes the stream it held before it tries the new path, and Write stamps,
 * appends and flushes under the same lock. The public methods take that lock themselves and it is
 * not recursive, so none of them may call another while holding it.
 */
#include "log/file_log.h"

#include <ctime>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/paths.h"

CFileLog::~CFileLog() { Close(); }

bool CFileLog::Open(const std::string& path, bool append) {
  std::lock_guard<std::mutex> guard(m_csFile);
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  // Other writers are kept out while the log is open, as far as they ask.
  FILE* file = vesk::platform::OpenLogStream(path, append);
  // The earlier stream is already closed here: a failed Open leaves the log closed, while
  // m_strPath keeps the earlier path.
  if (file == nullptr) return false;
  m_pFile = file;
  m_strPath = path;
  return true;
}

std::string CFileLog::FormatStamp(long long seconds, int milliseconds) {
  std::tm local{};
  vesk::platform::LocalCalendarTime(seconds, local);
  char pattern[64];
  // Keeps the field at three digits: a negative value becomes 0, and 1234 becomes 234.
  const int digits = milliseconds < 0 ? 0 : milliseconds % 1000;
  // strftime knows no milliseconds, so they go into its pattern first; each doubled percent sign
  // comes out single for the second pass. With 7 ms the pattern ends in "%S;007]:".
  std::snprintf(pattern, sizeof pattern, "[%%Y-%%m-%%d %%H;%%M;%%S;%03d]:", digits);
  char stamp[128];
  const size_t length = std::strftime(stamp, sizeof stamp, pattern, &local);
  return std::string(stamp, length);
}

std::string CFileLog::Write(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_csFile);
  if (m_pFile == nullptr) return std::string();
  int64_t seconds = 0;
  int milliseconds = 0;
  vesk::platform::WallClockNow(seconds, milliseconds);
  std::string line = FormatStamp(seconds, milliseconds) + text;
  const std::string record = line + "\r\n";
  std::fwrite(record.data(), 1, record.size(), m_pFile);
  std::fflush(m_pFile);
  return line;
}

void CFileLog::Close() {
  std::lock_guard<std::mutex> guard(m_csFile);
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
}

bool CFileLog::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_csFile);
  return m_pFile != nullptr;
}

std::string CFileLog::GetPath() const {
  std::lock_guard<std::mutex> guard(m_csFile);
  return m_strPath;
}

void DeleteOldLogs(const std::string& folder) {
  for (const char* name : {"DownloadLog.txt", "UploadLog.txt", "Vesk_DownloadLog.txt"}) {
    vesk::platform::DeleteFile(vesk::platform::JoinPath(folder, name));
  }
}

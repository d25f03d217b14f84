#include "log/file_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>

#include "platform/paths.h"

CFileLog::~CFileLog() { Close(); }

bool CFileLog::Open(const std::string& path, bool append) {
  std::lock_guard<std::mutex> guard(m_csFile);
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  if (path.empty()) return false;
  FILE* file = nullptr;
  if (append && access(path.c_str(), W_OK) == 0) {
    file = std::fopen(path.c_str(), "r+be");
    if (file != nullptr) std::fseek(file, 0, SEEK_END);
  }
  if (file == nullptr) file = std::fopen(path.c_str(), "w+be");
  if (file == nullptr) return false;
  // Other writers are kept out while the log is open, as far as they ask.
  flock(fileno(file), LOCK_EX | LOCK_NB);
  m_pFile = file;
  m_strPath = path;
  return true;
}

std::string CFileLog::FormatStamp(long long seconds, int milliseconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&when, &local);
  char pattern[64];
  const int digits = milliseconds < 0 ? 0 : milliseconds % 1000;
  std::snprintf(pattern, sizeof pattern, "[%%Y-%%m-%%d %%H;%%M;%%S;%03d]:", digits);
  char stamp[128];
  const size_t length = std::strftime(stamp, sizeof stamp, pattern, &local);
  return std::string(stamp, length);
}

std::string CFileLog::Write(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_csFile);
  if (m_pFile == nullptr) return std::string();
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = FormatStamp(now.tv_sec, static_cast<int>(now.tv_nsec / 1000000)) + text;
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

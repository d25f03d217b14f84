// Line log with a local time stamp "[YYYY-MM-DD HH;MM;SS;mmm]:" before every line, CR LF line ends and a
// flush after each line. Lines written while the log is closed are dropped.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class CFileLog {
 public:
  CFileLog() = default;
  virtual ~CFileLog();
  CFileLog(const CFileLog&) = delete;
  CFileLog& operator=(const CFileLog&) = delete;

  // append: keep an existing writable file and add to its end; otherwise the file is created empty.
  bool Open(const std::string& path, bool append);
  // Writes one line; returns it without its line end, or an empty text when the log is closed.
  std::string Write(const std::string& text);
  void Close();
  bool IsOpen() const;
  // Path given to the last successful Open.
  std::string GetPath() const;

  // "[%Y-%m-%d %H;%M;%S;mmm]:" for a time in seconds and milliseconds since the epoch, in local time.
  static std::string FormatStamp(long long seconds, int milliseconds);

 private:
  mutable std::mutex m_csFile;
  FILE* m_pFile = nullptr;
  std::string m_strPath;
};

// Deletes the old "DownloadLog.txt", "UploadLog.txt" and "Vesk_DownloadLog.txt" in folder; failures are
// ignored.
void DeleteOldLogs(const std::string& folder);

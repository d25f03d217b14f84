// One FTP connection record: the control connection of a client, or one of its data connections.
#pragma once

#include <atomic>
#include <cstdint>

// Directions of a connection record.
inline constexpr int FTPLIB_CONTROL = 0;
inline constexpr int FTPLIB_READ = 1;
inline constexpr int FTPLIB_WRITE = 2;

// Receive buffer of a control connection, and room for one reply line.
inline constexpr int kFtpLineBufferSize = 0x8000;
inline constexpr int kFtpReplySize = 256;

struct FtpHandle {
  FtpHandle() = default;
  ~FtpHandle() { delete[] m_pBuffer; }
  FtpHandle(const FtpHandle&) = delete;
  FtpHandle& operator=(const FtpHandle&) = delete;

  char* m_pPut = nullptr;             // where the next received bytes go in the line buffer
  char* m_pGet = nullptr;             // next unread byte in the line buffer
  std::atomic<int> m_nSocket{0};      // the connection's socket; 0 when closed
  int m_nAvailable = 0;               // received bytes not yet consumed
  int m_nLeft = 0;                    // free bytes after the put cursor
  char* m_pBuffer = nullptr;          // line buffer of a control connection; data connections have none
  int m_nDir = FTPLIB_CONTROL;        // FTPLIB_CONTROL, FTPLIB_READ (download) or FTPLIB_WRITE (upload)
  FtpHandle* m_pControl = nullptr;    // on a data connection: its control connection
  int64_t m_nTransferred = 0;         // bytes moved on a data connection
  char m_szReply[kFtpReplySize] = {0};  // last reply line read on a control connection
  int64_t m_nRestartOffset = 0;       // sent with REST before the next RETR or STOR when not 0
};

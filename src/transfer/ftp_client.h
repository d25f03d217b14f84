// FTP client of one piece worker: one control connection to one storage server at a time, connected under a
// watchdog, and one binary passive transfer at a time over it, run on a thread of its own under a second
// watchdog (stall time, slow-speed rule, stop request).
//
// Order of use: ConnectWatch, LoginUser, ChangeDir, optionally QueryRemoteSize, one transfer (FtpXfer or
// FtpXferParallel), SendQuit; then ResetControl before the next server.
//
// Every wait for a reply on the control connection (and for room to send a command) is bounded by the stall
// seconds of the patience level: a server that never answers fails the step ("no reply within 5 s"), and a
// multi-line reply of more than 64 lines or 16 KiB fails it too ("reply too long").
//
// A stop request ends a transfer at any moment: while its data connection opens (between commands, during
// a reply wait, during the data connect) and while it waits for data. The client never clears the request
// by itself except in ResetControl; the caller clears it before each attempt.
//
// Watchdogs never kill a thread. An abandoned connect or transfer has its blocked socket shut down, so the
// blocked call returns; the thread then sees it was abandoned, releases what it holds and ends without
// touching the client, the file or the writer again, and the watchdog joins it before returning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "transfer/ftp_handle.h"
#include "transfer/transfer_clock.h"

class CFileWriter;
class CRateLimiter;

// Open types of a transfer.
inline constexpr int kFtpDownload = 3;
inline constexpr int kFtpUpload = 4;
inline constexpr int kFtpDownloadResume = 5;
inline constexpr int kFtpUploadResume = 6;

// Size of one data block.
inline constexpr int kFtpBlockSize = 32768;

// Bounds of one reply on the control connection, all its lines together.
inline constexpr int kFtpReplyLineLimit = 64;
inline constexpr int kFtpReplyByteLimit = 16384;

class CFtpClient {
 public:
  CFtpClient();
  virtual ~CFtpClient();
  CFtpClient(const CFtpClient&) = delete;
  CFtpClient& operator=(const CFtpClient&) = delete;

  // --- Control connection ---

  // Connects to host ("name", "a.b.c.d", optionally ":port" or ":service") on port and reads the greeting
  // (2xx). Each connect step is bounded by timeoutSeconds (given up once more than that many whole seconds
  // passed since the last step), and a stop request ends it within 10 ms.
  bool ConnectWatch(const std::string& host, uint16_t port, int timeoutSeconds);
  // USER, then PASS when asked for (3xx). A 2xx answer to USER logs in without a password (the logged-in
  // flag is set only by an accepted PASS). Texts longer than 57 characters are refused unsent.
  bool LoginUser(const std::string& user, const std::string& password);
  // CWD; directories longer than 250 characters are refused unsent.
  bool ChangeDir(const std::string& directory);
  // TYPE I, then SIZE (sent once more when its reply does not carry a size).
  bool QueryRemoteSize(const std::string& name, int64_t* size);
  // RNFR from, then RNTO to: true once the server has renamed the file (an existing file named to is
  // replaced). Names longer than 249 characters are refused unsent.
  bool Rename(const std::string& from, const std::string& to);
  // DELE: true once the server has deleted the file.
  bool Delete(const std::string& name);
  // Sends QUIT without reading a reply and closes the control connection; false when none was open.
  bool SendQuit();
  // Sends one command (CR LF appended) and reads its reply; true when it starts with expected. A transfer's
  // final reply that is still unread is read first, so that every command gets its own reply.
  bool FtpSendCmd(const std::string& command, char expected, FtpHandle* nControl);
  // Reads one reply (all lines of a multi-line reply); true when the last line starts with expected. The
  // whole reply must arrive within the stall seconds of the patience level.
  bool ReadReply(char expected, FtpHandle* nControl);
  // Reads one line (at most max - 1 bytes, CR LF turned into LF) into buffer within the stall seconds; the
  // count, or -1.
  int ReadReplyLine(char* buffer, int max, FtpHandle* nControl);
  // Closes what is still open and starts again with a fresh control connection record.
  void ResetControl();
  // Puts the text of the thread's last socket error into the error text and returns it.
  std::string CaptureSocketError();
  std::string ErrorText() const;
  // Code of the socket error last captured into the error text, on whichever of the client's threads it
  // happened (the per-thread last error of the caller's thread does not see the connect or transfer thread).
  int SocketErrorCode() const { return m_nSocketErrorCode; }

  // --- Data connections and transfers ---

  // Opens a passive data connection for RETR (types 3, 5) or STOR (4, 6) of path, after TYPE mode, PASV and,
  // with a restart offset, REST. The data connection goes to the control connection's peer, whatever
  // address the PASV reply names. A refused REST gives true without a handle.
  bool OpenDataConnection(const std::string& path, int openType, char mode, FtpHandle* nControl,
                          FtpHandle** nData);
  // One receive into DataBuffer(): 1 to 32,768 bytes, or 0 at the end of data or on error.
  int ReadData(FtpHandle* nData);
  // One send; the count sent, or 0 on error.
  int WriteData(FtpHandle* nData, const void* data, int length);
  // Shuts the data connection down, closes it and frees the record. The transfer's final reply stays
  // unread on the control connection.
  void CloseData(FtpHandle* nData);
  const char* DataBuffer() const { return m_buffer; }

  // Download into or upload from a local file. A download never takes the file beyond the download limit.
  // An upload reads the store's final reply: it succeeds only when the server confirms it (2xx); a
  // download leaves the final reply to the next command.
  bool FtpXfer(const std::string& localPath, const std::string& remotePath, FtpHandle* nControl, int openType,
               uint64_t slowWindow, uint64_t slowMinimum, bool checkSpeed);
  // Download written through writer at pieceOffset + the file position. With a piece size, nothing is ever
  // written at or beyond pieceOffset + pieceSize: a server that sends more fails the transfer
  // ("Too much data:<position it would reach>/<piece size>").
  bool FtpXferParallel(CFileWriter* writer, const std::string& remotePath, FtpHandle* nControl, int openType,
                       uint64_t pieceSize, uint64_t pieceOffset, uint64_t slowWindow, uint64_t slowMinimum,
                       bool checkSpeed);

  // --- State read and set by the workers and the engines ---

  FtpHandle* Control() const { return mp_ftphandle; }
  bool IsLoggedIn() const { return m_bLoggedIn; }
  // File position reached by the current or last transfer (restart offset included).
  uint64_t BytesDone() const { return m_nBytesDone; }
  // Bytes received when the slow window first closed.
  uint64_t SlowBase() const { return m_nSlowBase; }
  // A stop also ends a wait for the bandwidth limit.
  void SetStopRequested(bool stop);
  bool IsStopRequested() const { return m_bStop; }
  void SetSlowArmed(bool armed) { m_bSlowArmed = armed; }
  bool IsSlowArmed() const { return m_bSlowArmed; }
  // Size the server reported (0: unknown), for the end of a shared-file download.
  void SetExpectedSize(uint64_t size) { m_nExpectedSize = size; }
  uint64_t ExpectedSize() const { return m_nExpectedSize; }
  // Largest file position (restart offset included) an FtpXfer download may reach in its local file; a server
  // that sends more fails the transfer ("Too much data:<position it would reach>/<limit>") and nothing
  // beyond the limit is written. 0: no limit. Kept until changed, also by ResetControl.
  void SetDownloadLimit(uint64_t bytes) { m_nDownloadLimit = bytes; }
  uint64_t DownloadLimit() const { return m_nDownloadLimit; }
  // 0 to 10 (another value counts as 2): zero reads tolerated, the stall time of the next transfer and the
  // bound of every reply wait.
  void SetPatienceLevel(int level) { m_nPatienceLevel = level; }
  int PatienceLevel() const { return m_nPatienceLevel; }
  uint64_t StallSeconds() const { return m_nStallSeconds; }
  // Bandwidth limit shared with the job's other transfers, applied to every block in both directions
  // (null: none). Set before a transfer starts; the limiter outlives the transfers that use it.
  void SetRateLimiter(CRateLimiter* limiter) { m_pRateLimiter = limiter; }
  // Offset of the next transfer (REST); false for a negative offset or without a control connection.
  bool SetRestartOffset(int64_t offset);
  int64_t RestartOffset() const;
  // The last reply line of the control connection.
  std::string ReplyText() const;

  // Stall seconds that go with a patience level.
  static uint64_t StallSecondsForLevel(int level);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // How a bounded wait on the control connection ended.
  enum class WaitEnd { kReady, kTimeout, kStopped, kAbandoned };

  bool Connect();
  bool ArgumentFits(const std::string& argument, size_t room, size_t limit);
  // Shuts the connect socket down once more until the abandoned connect thread has ended, then joins it.
  void JoinAbandonedConnect();
  // The end of the wait for the reply to a command sent now.
  Deadline ReplyDeadline() const;
  // Waits until the control socket can be read (or written, forSend) before the deadline, in 10 ms slices
  // that look at the give-up mark and at a stop request of a transfer that is opening.
  WaitEnd WaitOnControl(int socket, bool forSend, Deadline deadline);
  // A stop request ends the wait: only while a transfer waits on the control connection (a stopped
  // upload's later SIZE must still be answered).
  bool StopCutsWait() const { return m_bOnControl && m_bStop; }
  // Error text for a wait that ended without a reply (timeout or stop).
  void SetWaitText(WaitEnd end, bool forSend);
  // Sends one line on the control connection once there is room for it before the deadline.
  bool SendLine(FtpHandle* nControl, const std::string& line, Deadline deadline);
  // *end (when given): how the last wait for a line ended (kReady also when a line came).
  bool ReadReplyBy(char expected, FtpHandle* nControl, Deadline deadline, WaitEnd* end = nullptr);
  // Reads a transfer's final reply before the deadline; true for a 2xx. A wait cut short by a stop or the
  // deadline leaves it pending.
  bool ReadFinalReply(FtpHandle* nControl, Deadline deadline);
  // Waits until the bandwidth limit lets bytes of the transfer thread pass; false when a stop request or
  // the watchdog ended the wait. The wait holds the stall watchdog off like disk I/O.
  bool PaceBlock(int64_t bytes);
  int ReadReplyLineBy(char* buffer, int max, FtpHandle* nControl, Deadline deadline, WaitEnd* end);
  void ConnectThreadMain();
  int RunFtpXferThread();
  int RunFtpXferParallelThread();
  // Stores the inputs both transfer kinds share and marks the transfer running.
  void PrepareTransfer(const std::string& remotePath, FtpHandle* control, int openType, uint64_t slowWindow,
                       uint64_t slowMinimum, bool checkSpeed);
  // Starts the transfer thread (the parallel one or not) and watches it until it ends; false when no thread
  // could be started. *killed: the watchdog gave the thread up as stalled.
  bool RunUnderWatchdog(bool parallel, bool* killed);
  // The transfer thread's data connection for the stored remote path and open type, with the speed-rule
  // state cleared; null when it could not be opened (noHandleText when a refused REST left no connection)
  // or a stop request came while it opened (the stop text of the transfer kind).
  FtpHandle* OpenTransferData(FtpHandle* control, const char* noHandleText, bool parallel);
  // Error text of a transfer ended by a stop request.
  std::string StopText(bool parallel) const;
  // A stop request wakes a transfer thread blocked on its data connection (connecting, receiving, sending).
  void WakeForStop();
  // Shuts the sockets of a transfer that was given up down once more, until its thread has ended.
  void JoinAbandonedTransfer();
  // Watches a running transfer thread; true when it was given up as stalled.
  bool WatchTransfer(bool parallel);
  // Gives the transfer thread up unless it is inside disk I/O; true when done.
  bool AbandonTransfer();
  // The thread enters disk I/O (false: it has been given up and must end) and leaves it.
  bool BeginIo();
  void EndIo() { m_bInIo = false; }
  bool Abandoned() const { return m_bAbandoned; }
  bool SlowRule(CTransferClock& speedClock, uint64_t received, bool* windowClosed, int64_t* rate);
  void RoundBytesDown();

  void SetErrorText(const std::string& text);
  void SetReplyText(FtpHandle* nControl, const char* text);
  void DropConnectSocket();
  void CloseControlSocket();
  bool RecordDataSocket(int socket);
  void FreeControl();

  // Control connection.
  FtpHandle* mp_ftphandle = nullptr;
  std::atomic<bool> m_bLoggedIn{false};
  std::atomic<uint64_t> m_nBytesDone{0};
  std::atomic<uint64_t> m_nSlowBase{0};
  mutable std::mutex m_csText;
  char m_szError[1024] = {0};
  std::atomic<int> m_nSocketErrorCode{0};
  std::string m_strStatus;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSlowArmed{false};
  std::string m_strHost;
  uint16_t m_nPort = 0;
  std::atomic<int> m_nConnectSocket{0};
  std::atomic<bool> m_bConnectRunning{false};
  std::atomic<bool> m_bConnectResult{false};
  bool m_bConnectFinished = false;  // under m_csConnect
  CTransferClock m_connectClock;
  std::thread m_connectThread;
  // Guards the connect socket between the connect thread and its watchdog.
  std::mutex m_csConnect;

  // Transfers.
  std::string m_paramlocalfile;
  std::string m_strRemotePath;
  FtpHandle* nControl = nullptr;
  int m_nOpenType = 0;
  char m_cMode = 'I';
  uint64_t m_nSlowWindow = 0;
  uint64_t m_nSlowMinimum = 0;
  bool m_bCheckSpeed = false;
  CTransferClock m_xferClock;
  std::atomic<bool> m_bTransferRunning{false};
  std::atomic<int> m_nDataSocket{0};
  std::atomic<int> m_nTransferResult{0};
  FtpHandle* m_nData = nullptr;
  CFileWriter* m_plFile = nullptr;
  uint64_t m_nPieceSize = 0;
  uint64_t m_nPieceOffset = 0;
  std::atomic<bool> m_bStalled{false};
  std::atomic<bool> m_bInIo{false};
  char m_buffer[kFtpBlockSize];
  std::atomic<uint64_t> m_nExpectedSize{0};
  std::atomic<uint64_t> m_nDownloadLimit{0};
  std::atomic<int> m_nPatienceLevel{2};
  std::atomic<uint64_t> m_nStallSeconds{5};
  std::thread m_xferThread;
  // Set by a watchdog that gave its thread up; the thread checks it after every blocking call.
  std::atomic<bool> m_bAbandoned{false};
  // The transfer thread is in a step on the control connection: opening its data connection, or waiting
  // for the final reply of a store.
  std::atomic<bool> m_bOnControl{false};
  // A transfer's final reply (226 or a failure) has not been read yet; the next command reads it first.
  std::atomic<bool> m_bFinalReplyPending{false};
  // The job's bandwidth limit; none when null.
  std::atomic<CRateLimiter*> m_pRateLimiter{nullptr};
  // Guards the data socket, the in-I/O mark and the give-up decision between a transfer and its watchdog.
  std::mutex m_csSocket;
};

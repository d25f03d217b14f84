// FTP client of one piece worker: one control connection to one storage server at a time and one binary
// passive transfer at a time over it, all driven by the worker's own thread.
//
// Order of use: ConnectWatch, LoginUser, ChangeDir, optionally QueryRemoteSize, one transfer (FtpXfer or
// FtpXferParallel), SendQuit; then ResetControl before the next server. A store may be followed by more
// commands on the same connection (SIZE, Rename, Delete): every command gets its own reply, since a
// transfer's final reply is read before anything else is sent.
//
// Every wait is a poll of the socket with a deadline, which a stop request (SetStopRequested, from any
// thread) ends at once where a stop applies:
// - connect: each step (connect, greeting) is given up once more than the time-out in whole seconds has
//   passed since the previous one ("Connect Timeout!"); a stop ends it ("Connect Stop!");
// - a reply on the control connection, and room to send a command, wait up to the reply deadline
//   (kFtpReplyDeadlineSeconds, 60 s), counted again from every byte of the reply that arrives ("no reply
//   within 60 s", "command not sent within 60 s"); a multi-line reply of more than 64 lines or 16 KiB fails
//   the step ("reply too long");
// - a transfer that moves no byte for more than its stall seconds plus 3 whole seconds is given up
//   ("FtpXfer Timeout!"): while it waits for data, or for room to send (a byte the peer takes from the
//   socket's unsent queue is progress). Time spent writing to the disk or waiting for the bandwidth limit is
//   no stall. After a store's last byte the wait for its final reply follows the unsent queue the same way;
//   once the peer has taken every byte, the reply has the reply deadline.
// A stop request ends a transfer at any moment: while its data connection opens, while it waits for data or
// room, and while it waits for the bandwidth limit. The client never clears the request by itself except in
// ResetControl; the caller clears it before each attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "transfer/ftp_handle.h"
#include "transfer/ftp_texts.h"
#include "transfer/ftp_transfer_request.h"
#include "transfer/transfer_clock.h"
#include "transfer/transfer_outcome.h"

class CFileWriter;
class CRateLimiter;
namespace vesk::platform {
class File;
}

// Open types of a transfer.
inline constexpr int kFtpDownload = 3;
inline constexpr int kFtpUpload = 4;
inline constexpr int kFtpDownloadResume = 5;
inline constexpr int kFtpUploadResume = 6;

// Largest data block: one receive, or one read of the local file, per block. 128 KiB moves a loopback
// piece about 1.4 times as fast as 32 KiB blocks do (fewer calls per byte); more gains little.
inline constexpr int kFtpBlockSize = 131072;
// Largest receive while a transfer's slow window is open: the slow base counts the bytes of the window in
// blocks of this size, so a block that arrives as the window closes adds no more than this.
inline constexpr int kFtpSlowWindowBlockSize = 32768;

// Longest wait for a reply on the control connection (and for room to send a command) while no byte of it
// arrives: generous, for loaded servers (a costly password check, a slow disk behind the final reply).
inline constexpr int kFtpReplyDeadlineSeconds = 60;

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
  // passed since the last step); a stop request ends it at once.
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
  // Sends one command (CR LF appended) on the control connection and reads its reply; true when it starts
  // with expected. A transfer's final reply that is still unread is read first, so that every command gets
  // its own reply.
  bool FtpSendCmd(const std::string& command, char expected);
  // Reads one reply (all lines of a multi-line reply) from the control connection; true when the last line
  // starts with expected. The wait gives up once the reply deadline passes without a byte of the reply.
  bool ReadReply(char expected);
  // Reads one line of the control connection (at most max - 1 bytes, CR LF turned into LF) into buffer
  // within the reply deadline; the count, or -1.
  int ReadReplyLine(char* buffer, int max);
  // Closes what is still open and starts again with a fresh control connection record.
  void ResetControl();
  // Forgets what the last transfer left behind (bytes done, slow base and arming, download limit, error
  // text) and keeps the control connection and its login: the connection carries another piece.
  void ClearTransferState();
  // Puts the text of the thread's last socket error into the error text and returns it.
  std::string CaptureSocketError();
  // The text of the client's last failure (empty while there is none); any thread may read it.
  std::string ErrorText() const;
  // How the last transfer ended (set with its error text; kOk after ClearTransferState).
  TransferOutcome Outcome() const;
  // Code of the socket error last captured into the error text.
  int SocketErrorCode() const { return m_nSocketErrorCode; }

  // --- Data connections and transfers ---

  // Opens a passive data connection for RETR (types 3, 5) or STOR (4, 6) of path, after TYPE mode, PASV and,
  // with a restart offset, REST. The data connection goes to the control connection's peer, whatever
  // address the PASV reply names. A refused REST gives true without a handle.
  bool OpenDataConnection(const std::string& path, int openType, char mode, FtpHandle** nData);
  // One receive into DataBuffer(): 1 to kFtpBlockSize bytes, or 0 at the end of data, on error, on a stop request
  // or when the transfer's stall bound passed.
  int ReadData(FtpHandle* nData) { return ReadDataUpTo(nData, kFtpBlockSize); }
  // The same, receiving at most limit bytes (1 to kFtpBlockSize).
  int ReadDataUpTo(FtpHandle* nData, int limit);
  // Sends all of the bytes; the count sent, which is less than length on error, on a stop request or when
  // the transfer's stall bound passed (no byte accepted, none taken by the peer, for that long).
  int WriteData(FtpHandle* nData, const void* data, int length);
  // Shuts the data connection down, closes it and frees the record.
  void CloseData(FtpHandle* nData);
  const char* DataBuffer() const { return m_buffer; }

  // Download into or upload from a local file. A download never takes the file beyond the download limit.
  // An upload reads the store's final reply: it succeeds only when the server confirms it (2xx); the wait
  // lasts while the peer still takes the bytes sent, then up to the reply deadline. A download leaves the
  // final reply to the next command.
  bool FtpXfer(const std::string& localPath, const std::string& remotePath, int openType, uint64_t slowWindow,
               uint64_t slowMinimum, bool checkSpeed);
  // Download written through writer at pieceOffset + the file position. With a piece size, nothing is ever
  // written at or beyond pieceOffset + pieceSize: a server that sends more fails the transfer
  // ("Too much data:<position it would reach>/<piece size>").
  bool FtpXferParallel(CFileWriter* writer, const std::string& remotePath, int openType, uint64_t pieceSize,
                       uint64_t pieceOffset, uint64_t slowWindow, uint64_t slowMinimum, bool checkSpeed);

  // --- State read and set by the workers and the engines ---

  // The client's own control connection record (null only when it could not be made).
  FtpHandle* Control() const { return mp_ftphandle; }
  bool IsLoggedIn() const { return m_bLoggedIn; }
  // File position reached by the current or last transfer (restart offset included).
  uint64_t BytesDone() const { return m_nBytesDone; }
  // Bytes received when the slow window first closed.
  uint64_t SlowBase() const { return m_nSlowBase; }
  // From any thread. A stop ends the waits of the client's thread where a stop applies (see above), and a
  // wait for the bandwidth limit.
  void SetStopRequested(bool stop);
  bool IsStopRequested() const { return m_bStop; }
  void SetSlowArmed(bool armed) { m_bSlowArmed = armed; }
  bool IsSlowArmed() const { return m_bSlowArmed; }
  // Size the server reported (0: unknown), for the end of a shared-file download.
  void SetExpectedSize(uint64_t size) { m_nExpectedSize = size; }
  // Largest file position (restart offset included) an FtpXfer download may reach in its local file; a server
  // that sends more fails the transfer ("Too much data:<position it would reach>/<limit>") and nothing
  // beyond the limit is written. 0: no limit. Kept until changed, also by ResetControl.
  void SetDownloadLimit(uint64_t bytes) { m_nDownloadLimit = bytes; }
  uint64_t DownloadLimit() const { return m_nDownloadLimit; }
  // 0 to 10 (another value counts as 2): the stall time of the next transfer.
  void SetPatienceLevel(int level) { m_nPatienceLevel = level; }
  int PatienceLevel() const { return m_nPatienceLevel; }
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
  friend class CFtpClientTestPeer;
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  // How a wait on a socket ended: ready, at its own deadline, by a stop request, or at the bound of the
  // step it belongs to (the connect step, or the transfer's stall bound).
  enum class WaitEnd { kReady, kTimeout, kStopped, kBound };
  // What the waits of a step answer to: whether a stop ends them, and the bound of the whole step with the
  // error text its passing leaves. A transfer's bound (its stall bound, moved by every progress) ends only
  // its waits on the data connection; its commands wait for their replies as any command does.
  struct WaitScope {
    bool stopEnds = false;
    bool transfer = false;
    Deadline bound = Deadline::max();
    const char* boundText = "";
    TransferOutcome boundOutcome = TransferOutcome::kFailed;
    const char* stopText = vesk::ftp::kStopText;
  };
  // Sets the scope of the waits for its own lifetime.
  class ScopedWait {
   public:
    ScopedWait(CFtpClient& client, const WaitScope& scope) : m_client(client), m_saved(client.m_scope) {
      client.m_scope = scope;
    }
    ~ScopedWait() { m_client.m_scope = m_saved; }
    ScopedWait(const ScopedWait&) = delete;
    ScopedWait& operator=(const ScopedWait&) = delete;

   private:
    CFtpClient& m_client;
    WaitScope m_saved;
  };

  // --- control connection (ftp_control_connection.cpp) ---
  bool Connect(const std::string& host, uint16_t port, int timeoutSeconds);
  // Starts the control connection record afresh: nothing of an earlier server may be read as this one's.
  void ClearControlRecord();
  // The bound of one connect step: more than timeoutSeconds whole seconds from now.
  static Deadline StepBound(int timeoutSeconds);
  // Splits ":port" or ":service" off hostText into *host and *port (defaultPort without one); false, with
  // the socket error set, for a port or service that is no port.
  bool SplitHostPort(const std::string& hostText, uint16_t defaultPort, std::string* host, uint16_t* port);
  // A TCP socket connected to address and port within the connect step's bound; -1 when it failed (its
  // text set).
  int ConnectSocket(vesk::platform::Ipv4Address address, uint16_t port, int timeoutSeconds);
  // Keeps the text of the thread's last socket error and writes the diagnostic line of the system call
  // name; false.
  bool FailSystemCall(const char* name);
  bool ArgumentFits(const std::string& argument, size_t room, size_t limit);
  // The end of the wait for the reply to a command sent now.
  Deadline ReplyDeadline() const;
  // Waits until socket can be read (or written, forSend) before the deadline and the scope's bound (a
  // transfer's bound only for a wait that belongs to its data, onData).
  WaitEnd WaitFor(int socket, bool forSend, Deadline deadline, bool onData = false);
  // Waits for room to send on a data connection; bytes the peer takes from its unsent queue meanwhile are
  // the transfer's progress.
  WaitEnd WaitForRoom(int socket, Deadline deadline);
  // Error text for a wait that ended without a reply.
  void SetWaitText(WaitEnd end, bool forSend);
  // Sends one line on the control connection once there is room for it before the deadline.
  bool SendLine(const std::string& line, Deadline deadline);
  // *end (when given): how the last wait for a line ended (kReady also when a line came).
  bool ReadReplyBy(char expected, Deadline deadline, WaitEnd* end = nullptr);
  // deadline: moved on by every byte that arrives.
  int ReadReplyLineBy(char* buffer, int max, Deadline& deadline, WaitEnd* end);
  // How one receive into the line buffer of the control connection went.
  enum class ReplyReceive { kGot, kClosed, kAgain, kFailed };
  // Receives more of a reply before the deadline (moved on by the bytes that came); kFailed leaves its text
  // and, for a wait that ended, *end.
  ReplyReceive ReceiveReplyBytes(FtpHandle& control, Deadline& deadline, WaitEnd* end);
  // Reads a transfer's final reply before the deadline; true for a 2xx. A wait that ended before a reply
  // came leaves it pending.
  bool ReadFinalReply(Deadline deadline);
  void CloseControlSocket();
  void FreeControl();

  // --- data connections (ftp_data_connection.cpp) ---
  // TYPE mode, then PASV: the data port the reply names and the control connection's peer; false when the
  // server refused, the reply named no port or the peer is unknown. command is the transfer command line
  // (without CR LF), which must fit the command bounds.
  bool AskPassivePort(char mode, const std::string& command, vesk::platform::Ipv4Address* peer,
                      uint16_t* port);
  // Sends the transfer command, connects the data socket to peer and port and reads the server's 1xx, all
  // before one reply deadline; the socket, or -1 (closed, its text set).
  int StartDataTransfer(const std::string& command, vesk::platform::Ipv4Address peer, uint16_t port);

  // --- transfers (ftp_transfer_loop.cpp) ---
  using TransferKind = FtpTransferKind;
  // Runs one transfer on this thread; 1 on success.
  int RunTransfer(const FtpTransferRequest& request);
  int RunSharedTransfer(const FtpTransferRequest& request);
  int RunLocalTransfer(const FtpTransferRequest& request);
  // Opens the local file of a local transfer at the restart offset; false (its text set) when it cannot.
  bool OpenLocalFile(const FtpTransferRequest& request, vesk::platform::File& file, int64_t restart);
  // What the receive loop keeps between blocks.
  struct ReceiveState {
    vesk::platform::File* file = nullptr;  // a local download's file
    uint64_t position = 0;                 // where a local download's next block lands in its file
    uint64_t limit = 0;                    // the piece size or the download limit; 0: none
    uint64_t received = 0;                 // bytes received by this transfer
    bool windowClosed = false;             // the slow window has closed
    Deadline windowStart{};
    CTransferClock speedClock;
  };
  // The one receive loop of both download kinds: stop, stall bound, size limit, slow-speed rule.
  // file and position: the local file of a local-file download and where its next block lands.
  int ReceiveLoop(const FtpTransferRequest& request, FtpHandle* data, vesk::platform::File* file,
                  uint64_t position);
  // The end of the data: a stalled transfer gives up; a shared download that lacks the reported size ends
  // with "Size is Zero". 1 unless stalled.
  int EndOfData(const FtpTransferRequest& request, const ReceiveState& state);
  // Writes the block of got bytes where it belongs and counts it; false (its text set) when it reaches
  // beyond the limit or the write failed.
  bool StoreBlock(const FtpTransferRequest& request, ReceiveState& state, int got);
  // The slow-speed rule after a block; true when it ends the transfer (its text set).
  bool EndsSlow(const FtpTransferRequest& request, ReceiveState& state);
  int SendLoop(FtpHandle* data, vesk::platform::File& file);
  // After a store's last byte: ends the data, waits while the peer still takes the bytes sent (the stall
  // bound counting from the last one taken), then reads the final reply within the reply deadline; 1 once
  // the server confirmed the store.
  int FinishStore(FtpHandle* data);
  // The data connection for the request's remote path and open type, with the speed-rule state cleared;
  // null when it could not be opened (noHandleText when a refused REST left no connection) or a stop or
  // the stall bound came while it opened.
  FtpHandle* OpenTransferData(const FtpTransferRequest& request, const char* noHandleText);
  // Error text of a transfer ended by a stop request.
  std::string StopText(TransferKind kind) const;
  // Leaves the stop text of the transfer kind; 0.
  int StopTransfer(TransferKind kind);
  // Error text of a transfer that ended at its stall bound, and what goes with it.
  int GiveUpStalled(TransferKind kind, FtpHandle* data);
  // The stall bound of the transfer: more than stall seconds plus 3 whole seconds since the last progress.
  Deadline StallBound() const;
  // The transfer made progress now.
  void Progress();
  // More than the stall seconds passed without progress before the block that just came.
  bool StalledBefore(Deadline blockStart) const;
  // Waits until the bandwidth limit lets bytes pass; false when a stop request ended the wait. The wait is
  // no stall.
  bool PaceBlock(int64_t bytes);
  // The slow-speed rule after a block: the window is the transfer's own time since the state's window
  // start, less the time it waited for the bandwidth limit (a job's own limit never makes its transfers
  // slow).
  bool SlowRule(const FtpSpeedRule& rule, ReceiveState& state, int64_t* rate);
  void RoundBytesDown();

  // The deadline of a wait on a data connection.
  Deadline DataDeadline() const;

  void SetErrorText(const std::string& text, TransferOutcome outcome = TransferOutcome::kFailed);
  // The last reply line of the control connection.
  void SetReplyText(const char* text);

  // Control connection.
  FtpHandle* mp_ftphandle = nullptr;
  std::atomic<bool> m_bLoggedIn{false};
  std::atomic<uint64_t> m_nBytesDone{0};
  std::atomic<uint64_t> m_nSlowBase{0};
  mutable std::mutex m_csText;
  char m_szError[1024] = {0};
  TransferOutcome m_outcome = TransferOutcome::kOk;  // under m_csText, set with m_szError
  std::atomic<int> m_nSocketErrorCode{0};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSlowArmed{false};
  // Ends the waits of the client's thread when a stop is requested; signalled while the stop stands.
  vesk::platform::SocketWaker m_stopWaker;
  // The scope of the waits of the step that runs (only the client's own thread uses it).
  WaitScope m_scope;
  // How the last wait on a socket ended.
  WaitEnd m_lastWait = WaitEnd::kReady;
  // A transfer's final reply (226 or a failure) has not been read yet; the next command reads it first.
  bool m_bFinalReplyPending = false;
  // The reply deadline (tests shorten it).
  std::chrono::seconds m_replyDeadline{kFtpReplyDeadlineSeconds};

  // Transfers.
  // Time the running transfer waited for the bandwidth limit.
  Clock::duration m_paced{};
  // Time of the transfer's last progress, and its stall seconds.
  Deadline m_lastProgress{};
  uint64_t m_nStallSeconds = 5;
  // The data connection of a local transfer, closed by ResetControl and the destructor when still open.
  FtpHandle* m_nData = nullptr;
  char m_buffer[kFtpBlockSize];
  std::atomic<uint64_t> m_nExpectedSize{0};
  std::atomic<uint64_t> m_nDownloadLimit{0};
  std::atomic<int> m_nPatienceLevel{2};
  // The job's bandwidth limit; none when null.
  std::atomic<CRateLimiter*> m_pRateLimiter{nullptr};
};

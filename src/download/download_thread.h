// A piece worker of a download job: fetches one piece from one of its storage servers, over FTP or (for
// dak-type servers in HTTP mode) over HTTP, on a thread of its own. A data piece goes straight into the
// target file at its offset through the job's writer, a checksum piece into its own file in the working
// folder. The result is left in the worker's state, the piece's marks and the worker's error record; the
// job's scheduler starts, restarts and polls it, and keeps its own marks of it in a DownloadSlot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "control/error_record.h"
#include "control/server_info.h"
#include "download/download_inbox.h"
#include "download/download_plan.h"
#include "download/download_worker_state.h"
#include "download/piece_writer.h"
#include "transfer/connection_pool.h"
#include "transfer/ftp_client.h"
#include "transfer/http_piece_transfer.h"
#include "transfer/rate_limiter.h"

class CFileWriter;

// What a worker is given by its job: the values of the job's settings and the job's meeting points.
struct WorkerParams {
  int32_t nConnectLevel = 2;
  std::string strWorkFolder;  // checksum piece files go here
  uint64_t nCheckSize = 2097152;
  uint64_t nCheckTime = 5;
  bool bVerify = true;                           // check the piece against its hash
  const std::atomic<bool>* pJobPaused = nullptr;  // the job's pause mark
  DownloadInbox* pInbox = nullptr;               // the scheduler's: the worker posts its end and its half
  DownloadInbox* pPauseGate = nullptr;           // woken whenever a pause or stop switch changes
  CRateLimiter* pRateLimiter = nullptr;          // the job's bandwidth limit (none: unlimited)
  CConnectionPool* pConnections = nullptr;       // the job's logged-in connections between pieces (none: no reuse)
};

// What the engine hands a worker when it makes it: the piece and where it goes.
struct WorkerAssignment {
  uint32_t nChunkIndex = 0;  // the piece's chunk in the job's plan
  uint32_t nPieceIndex = 0;  // the piece's place in its chunk's list
  PiecePlan* pPiece = nullptr;
  // Where a data piece goes in the target file (a checksum piece: the offset of the piece it stands for).
  uint64_t nFileOffset = 0;
  CFileWriter* pFileWriter = nullptr;  // the target file, written and read back at nFileOffset
  WorkerParams params;
};

// A failed FTP transfer that counts as a slow transfer (code 10) rather than a failed one (code 4): a slow
// one, and a shared-file transfer that the stop request ended or that could not write its block.
bool CountsAsSlow(TransferOutcome outcome, bool shared);

class CDownloadThread {
 public:
  explicit CDownloadThread(const WorkerAssignment& assignment);
  virtual ~CDownloadThread();
  CDownloadThread(const CDownloadThread&) = delete;
  CDownloadThread& operator=(const CDownloadThread&) = delete;

  // A worker made for a piece that cannot be fetched (a placeholder, an unusable hash): failed from the
  // start, with its reason, for the scheduler's failure policy.
  void BornFailed(int64_t pieceNo, ErrorCode code, const std::string& description,
                  ErrorKind kind = ErrorKind::kOther);
  // The worker's position in the job's list, which its events name: given when the scheduler takes the
  // worker into its list, before its first start.
  void SetPosition(int32_t position) { m_nPosition = position; }
  int32_t Position() const { return m_nPosition; }
  // Chooses a server and starts the thread; httpFlag asks for HTTP from servers other than zor-type.
  bool StartWorker(bool httpFlag);
  // There is a next server to move on to (or HTTP on the same one): NextServer starts over.
  bool HasNextServer(bool httpFlag) const;
  // Moves on to the next server (or to HTTP on the same one) and starts again.
  bool NextServer(bool httpFlag);
  // Starts the piece again over HTTP from its dak-type servers, searched from the first one.
  bool RestartOverHttp();
  // Back to waiting for a second download of the same piece.
  void ResetForRedownload();
  // The running (or last) transfer's byte count, also kept as the piece's received count; none while no
  // transfer client is active (before a login, after the clients were freed).
  std::optional<uint64_t> NoteReceived();
  // Joins a thread whose body has ended (the scheduler calls it once the end is seen); waits for a running
  // body only after raising its stop switches.
  void Join();
  // Frees the transfer clients of a worker whose piece is complete for good; the FTP connection that
  // carried the piece goes into the job's pool, still logged in, unless the job is paused or stopping.
  void Release();

  // --- What the engine handed over ---
  uint32_t ChunkIndex() const { return m_nChunkIndex; }
  uint32_t PieceIndex() const { return m_nPieceIndex; }
  const PiecePlan* Piece() const { return m_pPiece; }
  uint64_t FileOffset() const { return m_nFileOffset; }
  int32_t PieceOrder() const { return m_pPiece != nullptr ? m_pPiece->nOrder : -1; }
  uint64_t PieceSize() const { return m_pPiece != nullptr ? m_pPiece->nSize : 0; }
  std::string PieceFileName() const { return m_pPiece != nullptr ? m_pPiece->FileName() : std::string(); }
  bool IsChecksumWorker() const { return m_pPiece != nullptr && m_pPiece->IsChecksum(); }
  bool HasPiece() const { return m_pPiece != nullptr; }

  // --- What the worker's body and its starts write ---
  DownloadWorkerState State() const { return m_nState.load(); }
  // The worker's error record: its last failure, or its server and piece after a success.
  const ErrorRecord& Error() const { return m_errorRecord; }
  void ClearErrorRecord();
  // The worker fetches over HTTP (or has tried to).
  bool HttpMode() const { return m_bHttpMode.load(); }
  // The worker's own pause switch (the job's pause mark aside).
  bool PauseSwitch() const { return m_bPaused.load(); }
  // Counts the body's attempts at the piece: each new connection starts a new slow measurement.
  uint32_t Attempt() const { return m_nAttempt.load(); }
  std::string ServerText() const;
  std::string ServerType() const;
  // The FTP client's slow base when it is logged in (0 otherwise).
  uint64_t SlowBase() const;
  // Bytes of the piece received by the running (or last) transfer: the HTTP count while HTTP runs, else
  // the FTP client's bytes done.
  uint64_t ReceivedNow() const;
  // The same, or the end of the piece's last write into the target file when that is further (a write is
  // counted by the transfer only after it returns).
  uint64_t ReceivedForHalf() const;
  bool AllNonZorTried() const;
  size_t NonZorServerCount() const;
  bool IsFtpLoggedIn() const;

  // --- Switches the job raises ---
  // Raises or clears the worker's pause and stop switches and wakes it if it waits while paused.
  void SetPauseSwitches(bool paused, bool stopAll);
  void SetFtpStop(bool stop);
  void SetFtpSlowArmed(bool armed);
  void SetHttpStop(bool stop);

 private:
  // Tests reach the worker's state through this class, which only tests define.
  friend class DownloadWorkerTestPeer;

  // A failure's description with the kind it gives the error record (kOther for a plain text).
  struct FailureText {
    FailureText(std::string description, ErrorKind errorKind = ErrorKind::kOther)  // NOLINT: plain texts
        : text(std::move(description)), kind(errorKind) {}
    FailureText(const char* description) : text(description), kind(ErrorKind::kOther) {}  // NOLINT: as above
    std::string text;
    ErrorKind kind;
  };
  // What a body keeps of its piece while it runs.
  struct PieceFacts {
    std::string name;       // the piece's file name on its servers
    std::string localPath;  // a checksum piece's file in the working folder
    bool checksum = false;
    uint64_t size = 0;
    int64_t raidNo = 0;
  };
  PieceFacts Facts() const;
  // How a step of an attempt at the piece ended: the attempt goes on to its next step, starts again, or the
  // body ends with the piece failed or complete.
  enum class Step { kGoOn, kRetry, kFailed, kComplete };

  // --- Starting the body (download_thread.cpp) ---
  // The worker has a piece whose hash names its file; else the failure is recorded.
  bool CheckFetchable();
  // Chooses the piece's server from the current position in its list (over HTTP only servers that are
  // neither zor- nor wem-type); false, with the failure recorded, when none is left.
  bool SelectServer(bool httpFlag);
  // Readies the clients, the piece's marks and its view of the target file for the body.
  void PrepareBody();
  // Starts the body's thread; false, with the failure recorded, when it cannot be created.
  bool LaunchBody();

  // --- The FTP body (download_ftp_body.cpp) ---
  // What the FTP body keeps from one attempt to the next.
  struct FtpRun {
    CFtpClient* ftp;  // the worker's own client, or one taken from the job's pool
    const ServerInfo& server;
    PieceFacts piece;
    bool sizeRetried = false;  // a piece of the wrong size has been fetched once more
    uint32_t pauseCount = 0;   // the host's pauses and stops when the attempt began
    uint64_t done = 0;         // bytes of the piece the attempt's transfer has
  };
  // The worker's body over FTP: attempts at the piece on its server until one completes or fails it.
  void FtpPieceDownload();
  // One attempt: waits out a pause, then reaches the server, fetches, checks the size and the hash.
  Step FtpAttempt(FtpRun& run);
  // Reaches the server logged in, in the piece's folder: a connection parked by an earlier piece, or a
  // fresh connection and login.
  Step FtpReach(FtpRun& run);
  // Transfers the piece from where an earlier attempt stopped; a failed transfer ends the attempt.
  Step FtpFetch(FtpRun& run);
  // Checks the size received (and a checksum piece's file): the wrong size is fetched once more from where
  // it stopped, then fails.
  Step FtpCheckSize(FtpRun& run);
  // Checks the piece against its hash and ends it: complete (its connection kept for the job's pool) or
  // failed (the next attempt, on another server, fetches it whole).
  Step FtpVerifyAndEnd(FtpRun& run);
  // The piece stops at position: the next attempt resumes there; the connection is ended.
  void KeepPosition(FtpRun& run, uint64_t position);
  // A failure's description from a pattern of the server's address and type, the client's error, the
  // piece; and one of the server's address, the piece and the client's error.
  FailureText ServerFailure(const FtpRun& run, const char* pattern) const;
  FailureText PieceFailure(const FtpRun& run, const char* pattern) const;

  // --- The HTTP body (download_http_body.cpp) ---
  // What the HTTP body keeps from one attempt to the next.
  struct HttpRun {
    CHttpPieceTransfer& http;
    const ServerInfo* server;
    PieceFacts piece;
    std::string url = {};       // the piece on the server
    bool retried = false;       // a failed fetch (or a wrong checksum file) has been fetched once more
    int attempts = 0;           // fetches that brought the wrong size
    size_t searchPosition = 0;  // where the search for the next dak-type server goes on
    uint32_t pauseCount = 0;    // the host's pauses and stops when the attempt began
  };
  // The worker's body over HTTP (dak-type servers): attempts at the piece until one completes or fails it.
  void HttpPieceDownload();
  // One attempt: waits out a pause, then fetches, checks the size and the hash.
  Step HttpAttempt(HttpRun& run);
  // Fetches the piece whole; a failed fetch is tried once more, then on the piece's next dak-type server.
  Step HttpFetch(HttpRun& run);
  // Moves the run to the piece's next dak-type server at another address; false when there is none.
  bool MoveToNextDakServer(HttpRun& run);
  // Checks the size received (and a checksum piece's file): the wrong size is fetched again, up to three
  // times (a wrong file once more).
  Step HttpCheckSize(HttpRun& run);
  // Checks the piece against its hash and ends it, complete or failed.
  Step HttpVerifyAndEnd(HttpRun& run);
  // Ends the piece failed with description, its received count kept for a later attempt.
  void HttpFail(HttpRun& run, const std::string& description);
  // A failure's description from a pattern of the server's address, the piece and the transfer's error.
  std::string HttpText(const HttpRun& run, const char* pattern) const;

  // The piece's writes have reached position (relative to the piece's offset): tells the scheduler once
  // when half of the piece is there and once when the FTP transfer's first slow window has closed.
  void OnPieceProgress(uint64_t position);
  // Every move of the worker's state goes through here.
  void SetState(DownloadWorkerState state);
  // The body's last word: its end state, then the scheduler is told.
  void EndBody(DownloadWorkerState state);
  DownloadInbox& PauseGate() { return m_params.pPauseGate != nullptr ? *m_params.pPauseGate : m_ownGate; }
  // Waits while paused; false when the worker is to give up (stop while paused).
  bool WaitWhilePaused();
  bool Paused() const;
  // True when the host has paused or stopped the worker since the attempt that read pauseCount began,
  // also when it has resumed meanwhile: what ended that attempt is the host's word, not the piece's.
  bool PausedSince(uint32_t pauseCount) const { return Paused() || m_nPauseCount != pauseCount; }
  void EndFtp(ErrorCode code, const FailureText& description, bool done, bool quit);
  void EndFailure(ErrorCode code, const FailureText& description, bool done);
  void EndSuccess();
  // Checks a received piece against its hash: a data piece read back through the writer, a checksum
  // piece from its file. Empty when it matches (or checks are off), else the text of the mismatch.
  std::string VerifyPiece(const std::string& localPath);
  std::string LocalPath() const;
  // The size of a file in the working folder (0 when it is missing).
  static uint64_t LocalFileSize(const std::string& path);
  void EnsureClients();
  // Takes a connection of the job's pool logged in to the server, back in the login folder, in place of
  // the worker's own client; false when none is parked or the parked one no longer answers (closed, and
  // the worker's own client is back).
  bool TakeParked(const ServerInfo& server);
  // Ends a connection left logged in for the pool that will not go there.
  void QuitUnparked();
  void SetError(int64_t serverNo, int64_t pieceNo, ErrorCode code, const FailureText& description);

  // Handed over when the worker is made.
  const uint32_t m_nChunkIndex;
  const uint32_t m_nPieceIndex;
  PiecePlan* const m_pPiece;
  const uint64_t m_nFileOffset;
  CFileWriter* const m_pFileWriter;
  const WorkerParams m_params;
  // Set by the scheduler's thread before the first start; read by the body's thread it starts.
  int32_t m_nPosition = DownloadEvent::kNoWorker;

  // Written by the worker's starts and its body; the job reads them through the getters.
  std::atomic<DownloadWorkerState> m_nState{DownloadWorkerState::kWaiting};
  std::atomic<bool> m_bPaused{false};
  std::atomic<bool> m_bStopAll{false};
  // Counts the pauses and stops raised on the worker (each raised after m_bPaused is set).
  std::atomic<uint32_t> m_nPauseCount{0};
  std::atomic<uint32_t> m_nAttempt{0};
  std::atomic<bool> m_bHttpMode{false};
  std::atomic<bool> m_bHttpActive{false};
  std::atomic<uint32_t> m_nNonZorFails{0};
  ErrorRecord m_errorRecord;

  std::unique_ptr<CFtpClient> m_ftp;
  // The worker's own client while it uses one taken from the pool.
  std::unique_ptr<CFtpClient> m_ownFtp;
  // The piece is complete and m_ftp still logged in, for the pool (set by the body, read after the join).
  bool m_bParkable = false;
  std::unique_ptr<CHttpPieceTransfer> m_http;
  mutable std::mutex m_csClients;  // guards replacing or freeing the two clients against the getters
  std::thread m_thread;
  const ServerInfo* m_pServer = nullptr;
  std::atomic<int32_t> m_nServerPos{-1};
  uint32_t m_nServerIndex = 0;
  std::string m_strServerType = "zor";
  mutable std::mutex m_csServer;  // guards m_pServer and m_strServerType against the scheduler's texts
  uint64_t m_nResumeOffset = 0;
  // The transfers write data pieces through this view of the target file.
  CPieceWriter m_pieceWriter;
  std::atomic<uint64_t> m_nWritten{0};
  std::atomic<bool> m_bHalfPosted{false};
  std::atomic<bool> m_bMeasurePosted{false};
  DownloadInbox m_ownGate;  // the pause gate of a worker whose job gives none
};

// A piece upload worker: stores one queued piece on its server over FTP, checks the size the server reports,
// resumes or retransmits, and ends in a state the scheduler reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/error_record.h"
#include "transfer/ftp_client.h"
#include "transfer/job_inbox.h"
#include "upload/upload_data.h"
#include "upload/upload_worker_state.h"

class CConnectionPool;
class CPieceFiles;
class CRateLimiter;

class CUploadThread {
 public:
  // pieceFiles (may be null) is told when the piece is verified; jobSignal (may be null) is woken at every
  // change of the worker's state. Both outlive the worker.
  // limiter (may be null) is the job's bandwidth limit, shared by all its workers; pool (may be null) holds
  // the job's logged-in connections between pieces.
  CUploadThread(std::string workFolder, bool sendErrorLog, CPieceFiles* pieceFiles,
                JobSignal* jobSignal = nullptr, CRateLimiter* limiter = nullptr,
                CConnectionPool* pool = nullptr);
  // Stops the transfer and any wait, joins the thread, then destroys the item and the client.
  virtual ~CUploadThread();
  CUploadThread(const CUploadThread&) = delete;
  CUploadThread& operator=(const CUploadThread&) = delete;

  // Takes the item and starts the thread; false (kFailed) when the thread cannot be started.
  bool StartWorker(std::unique_ptr<UploadData> item, int64_t fileNo);
  // A second run on the item's next server; false (code 1) once a piece has had its two runs.
  bool ReConnect();

  // Ask the worker to end: ends a pause wait and a transfer, and no new attempt begins.
  void Quit();
  // The job is paused: whatever step the worker is in (connect, login, store) is cut short, and the worker
  // waits before its next attempt, sending nothing until the pause ends.
  void RequestPause();
  // The pause is over: the stop request and the pause request are cleared and a waiting worker goes on.
  void EndPause();

  // A worker whose end the scheduler has accounted: its thread is joined and its FTP client (with its
  // buffers) freed, so that the finished workers of a large file hold no more than their items.
  void Retire();

  const UploadData* Item() const { return m_pItem.get(); }
  std::string ItemName() const { return m_pItem ? m_pItem->Name() : std::string(); }

  // The client's logged-in flag and bytes done (the last ones once its connection was handed on or the
  // worker retired), and its stop request. Any thread.
  bool IsLoggedIn() const;
  uint64_t BytesDone() const;
  void SetStopRequested(bool stop);

  UploadWorkerState State() const { return m_nState.load(); }
  // The worker waits for the end of a pause (before its next attempt), doing nothing.
  bool IsPauseWaiting() const { return m_bPauseWaiting.load(); }
  // The worker's last error: written by its own thread before it sets kFailed (and by ReConnect after that
  // thread has ended), so it is read once the state is kFailed.
  const ErrorRecord& LastError() const { return m_errorRecord; }

 private:

  bool Launch();
  // The worker's thread: its run's attempts, each made of the steps below, until one ends the run.
  void RunUpload();
  struct Run;
  // What a step of an attempt leads to: the attempt's next step, a new attempt, or the run's end (the
  // worker's state set).
  enum class Step { kGoOn, kAgain, kEnded };
  // Waits while the job is paused; ends the run of a worker told to quit.
  Step WaitOutPause(Run& run);
  // The connection to the attempt's server (a parked one taken over, or a fresh login) and the piece's
  // folder there.
  Step Connect(Run& run);
  // The store of the piece under its temporary name, from the run's offset.
  Step Store(Run& run);
  // The size the server reports: the rename onto the piece's name, or a retransmission, or the end.
  Step Verify(Run& run);
  // The run gives up: the temporary file deleted when it can be, the worker failed.
  void GiveUp(Run& run, const std::string& description);
  // The worker's own end of a run: the error record first, then the state the scheduler polls.
  void Fail(int64_t serverNo, ErrorCode code, const std::string& description);
  void Report(int64_t serverNo, ErrorCode code, const std::string& description);
  bool Quitting() const { return m_bQuit.load(); }
  // A pause came since the attempt that read pausesBefore began (or is still on).
  bool PausedSince(uint32_t pausesBefore) const { return m_bPauseRequest || m_nPauses != pausesBefore; }
  void SetState(UploadWorkerState state);
  // Takes the client away (its last figures stay readable), e.g. to park its connection.
  std::unique_ptr<CFtpClient> Release();
  // Uses a parked client from now on, with the worker's stop request and rate limit; the new client.
  CFtpClient* TakeOver(std::unique_ptr<CFtpClient> parked);
  // A worker that quits during a pause deletes what its paused store left on the server, when it can.
  void DropTemporaryAfterPause(const std::string& temporary, bool mayHoldTemporary);

  std::atomic<UploadWorkerState> m_nState{UploadWorkerState::kCreated};
  std::atomic<bool> m_bPauseRequest{false};
  std::atomic<bool> m_bPauseWaiting{false};
  // ReConnect count: also the index, in the item's server list, of the server the run uses.
  int32_t m_nAttempt = 0;
  ErrorRecord m_errorRecord;
  // The client is swapped (a parked connection taken over, the connection handed on) by the worker's thread
  // under m_csFtp; other threads reach it only under m_csFtp.
  std::unique_ptr<CFtpClient> m_pFtp;
  mutable std::mutex m_csFtp;
  std::atomic<uint64_t> m_nRetiredBytes{0};
  std::atomic<bool> m_bRetiredLoggedIn{false};
  // A taken-over client's bytes done before this worker's first store on it (stale while m_bStale).
  std::atomic<uint64_t> m_nStaleBytes{0};
  std::atomic<bool> m_bStale{false};
  std::thread m_hThread;
  std::unique_ptr<UploadData> m_pItem;
  std::string m_strWorkFolder;
  int64_t m_nFileNo = 0;
  bool m_bSendErrorLog = false;
  CPieceFiles* m_pPieceFiles = nullptr;
  std::atomic<bool> m_bQuit{false};
  // Wakes the pause wait (end of the pause, quit).
  JobSignal m_pauseSignal;
  JobSignal* m_pJobSignal = nullptr;
  CRateLimiter* m_pLimiter = nullptr;
  CConnectionPool* m_pPool = nullptr;
  // Pauses requested so far: a store cut short by a pause is retried as such even when a resume has
  // already cleared the pause request by the time the worker looks.
  std::atomic<uint32_t> m_nPauses{0};
};

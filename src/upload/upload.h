// An upload job: one local file cut into chunks of data pieces plus an XOR checksum piece, each piece written
// to the working folder, stored on the storage servers by up to six workers, and reported to the control
// server piece by piece, chunk by chunk and for the whole file.
//
// Threads of a started job: the data maker (MakeData) with its pool of chunk builders, the scheduler
// (RunUpThread) with its report thread, the full-hash thread (MakeFullHash), one per running worker. They
// meet on the job's signal (m_signal): whoever changes a flag, a worker state or the queue wakes it, and
// every wait is on it, woken by the change (each wait also looks again at least every second). Flags are
// atomic; m_csQueue guards the queue, the workers list, the chunk counts and the pending-report count.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/error_record.h"
#include "control/job_state.h"
#include "control/server_info.h"
#include "control/upload_file_info.h"
#include "log/file_log.h"
#include "platform/job_folder.h"
#include "platform/md5.h"
#include "transfer/job_inbox.h"
#include "transfer/rate_limiter.h"
#include "transfer/transfer_clock.h"
#include "transfer/connection_pool.h"
#include "upload/held_file.h"
#include "upload/next_item.h"
#include "upload/piece_files.h"
#include "upload/source_watch.h"
#include "upload/upload_data.h"
#include "upload/upload_policy.h"
#include "upload/upload_thread.h"

class CChunkMaker;

// How a file is cut: each piece holds the file size divided by (chunk count x data pieces per chunk),
// rounded up; a chunk spans its data pieces, and every chunk adds one checksum piece.
struct UploadGeometry {
  uint64_t pieceSize = 0;
  uint64_t chunkBytes = 0;
  int32_t totalDatas = 0;
  // False for counts below 1 (nothing can be cut).
  bool valid = false;
};
UploadGeometry ComputeGeometry(uint64_t fileSize, int32_t chunkCount, int32_t raidCount);

class CUpload {
 public:
  // Running limit of workers.
  static constexpr int kMaxWorkers = UploadPolicy::kMaxRunning;
  // Chunks built at once by the data maker's pool, and chunks' items it keeps queued ahead of the workers.
  static constexpr int kMaxBuilders = 3;
  static constexpr int32_t kChunksAhead = 2;

  CUpload();
  virtual ~CUpload();
  CUpload(const CUpload&) = delete;
  CUpload& operator=(const CUpload&) = delete;

  // --- Set up by the library interface ---

  // Installs the registration record (destroying any earlier one) and copies its file number.
  void SetUploadInfo(std::unique_ptr<UploadFileInfo> info);
  bool HasUploadInfo() const;
  // State of the registration record (what the host sees); kFailed while the job has none.
  JobState GetJobState() const;
  // The same as its number, for the library interface.
  int32_t RegistrationState() const { return static_cast<int32_t>(GetJobState()); }
  int32_t ErrorCode() const { return m_errorRecord.nCode; }
  // The code the host reads: the cause of the job's failure once its failed status went out (a later stop
  // or close records its own code for the reports, and the cause stays), else the job's record's code.
  ::ErrorCode HostErrorCause();
  // The job failed: its failed status went out, or its start was refused.
  bool HasFailed() const { return m_bFailed; }
  // Average bytes per second of all pieces sent since the start.
  int64_t CurrentSpeed() { return m_speedClock.Rate(m_progress.allBytes.load()); }
  // The working folder: the job keeps its piece files in a folder of its own under it, made by the first call
  // and kept by later ones. A job without its folder fails as it starts.
  void SetWorkFolder(const std::string& folder) {
    m_workFolder.Open(folder, "upload");
    m_strWorkFolder = m_workFolder.Path();
  }
  const std::string& WorkFolder() const { return m_strWorkFolder; }
  void SetSendErrorLog(bool send) { m_bSendErrorLog = send; }
  void SetIdentity(const std::string& name, const std::string& path, uint64_t size);
  bool HasIdentity(const std::string& name, const std::string& path, uint64_t size) const;
  // The control server already holds the file: nothing is sent, the job counts as ended, complete when the
  // held file is, failed when another upload of it still runs.
  void MarkExisting(int64_t fileNo, uint64_t size, HeldFile held);
  HeldFile Held() const { return m_eHeld; }
  // The source file is empty: refused before anything is registered; the job counts as ended and failed,
  // with error 12 and the text in its error record.
  void MarkEmpty(const std::string& text);
  // File number of a complete upload: the registration record's, or the job's own copy without one.
  int64_t ResultFileNo() const;
  // True when the job's threads were never started or have all ended, its workers included: an ended job
  // sends nothing more.
  bool HasEnded() const;
  // Waits until HasEnded.
  void WaitForEnd();
  // Woken at every change of the job (worker states, queue, pause, stop, end flags); set before the
  // start by the library interface, whose own waits follow the job through it.
  void SetObserver(JobSignal* observer) { m_signal.SetObserver(observer); }

  // --- Scheduler ---

  // Starts the registered job: the geometry, the start checks, then the data maker, scheduler and full-hash
  // threads; false when it cannot start (the job has then failed).
  bool StartUpload();
  // Pause and resume an upload that has not ended (state 5 or 6 stays as it is).
  void Pause();
  void Resume();
  // The pause has settled: every worker waits for its end (or has ended), every piece stored is counted and
  // its report sent. A paused call returns once it holds.
  bool PauseSettled() const { return m_bPauseSettled; }
  bool HasFinalState() const;
  // The host's stop: stop request, wait for the threads, final arrangement. The job's own threads never
  // call it: a job that stops itself from within is arranged by its scheduler.
  void SetStop();

  // --- The source file (upload_source.cpp) ---

  // Takes the source file's stamp before anything of it is read: the library interface before the partial
  // hash of the registration, StartUpload for a job that has none yet. The first stamp is kept.
  void WatchSource(const std::string& path) { m_sourceWatch.Begin(path); }
  // The source file was seen changed since its stamp: the job fails for that reason.
  bool SourceChanged() const { return m_sourceWatch.Changed(); }

  // --- Preparation (public for the tests of the cut) ---

  // Sets the file size, the chunk count, the data pieces per chunk and the geometry derived from them;
  // false when the file cannot be cut that way.
  bool SetGeometry(uint64_t fileSize, int32_t chunkCount, int32_t raidCount, const std::string& path);
  // Builds chunk k's pieces from a source that is the same before and after the read (false, and the job's
  // reason in LastError, when it changed or a piece failed).
  bool PrepareChunk(int32_t k, ChunkRecord& chunk);
  // Reads chunk k, hashes its data pieces, makes its checksum piece and writes every piece file into folder.
  bool BuildChunkPieces(int32_t k, ChunkRecord& chunk, const std::string& folder);
  // The same, with the reason of a failure (or of a piece left unwritten) in error instead of LastError.
  bool PrepareChunk(int32_t k, ChunkRecord& chunk, std::string& error);
  bool BuildChunkPieces(int32_t k, ChunkRecord& chunk, const std::string& folder, std::string& error);
  // True when the volume of folder has more than bytes free (or cannot be asked: the write then tells).
  static bool HasDiskSpace(const std::string& folder, uint64_t bytes);
  std::string LastError() const { return m_strLastError; }
  CPieceFiles& PieceFiles() { return m_pieceFiles; }
  uint64_t PieceSize() const { return m_nPieceSize; }
  int32_t ChunkCount() const { return m_nChunkCount; }
  int32_t RaidCount() const { return m_nRaidCount; }

  // Deletes the piece files of the job's own folder that no job still counts; other files stay.
  void ClearWorkFolder();

  // --- Values the host reads ---

  // The control server's number of the file (0 until it is known).
  int64_t FileNo() const { return m_nFileNo.load(); }
  // Bytes of data pieces sent, and of all pieces (data and checksum) sent.
  uint64_t UploadedData() const { return m_progress.dataBytes.load(); }
  uint64_t UploadedAll() const { return m_progress.allBytes.load(); }
  // Bytes of data pieces sent when the last pause came.
  uint64_t SkipSize() const { return m_progress.skipBytes.load(); }
  // Milliseconds the scheduler found the queue empty while fewer than six workers ran, before the data maker
  // had queued everything (the upload waited for preparation).
  uint64_t StarvedMs() const { return m_progress.starvedMs.load(); }

 private:
  // The tests' way in (defined only in tests).
  friend class UploadTestPeer;

  // Set by the host's calls (the registration, a file the control server holds) and the file report.
  std::atomic<int64_t> m_nFileNo{0};
  // Written by the scheduler's thread (reset by the start, set by a held file before any start); the host
  // reads them.
  struct Progress {
    std::atomic<uint64_t> dataBytes{0};
    std::atomic<uint64_t> allBytes{0};
    std::atomic<uint64_t> skipBytes{0};
    std::atomic<uint64_t> starvedMs{0};
  };
  Progress m_progress;
  // Started by the start; the speed the host reads is the bytes of all pieces over its time.
  CTransferClock m_speedClock;
  // The job's error record: written under m_csError by whichever thread records a failure.
  ErrorRecord m_errorRecord;
  // The end flags of the threads and the stop request: written by the job's own threads (and the stop
  // request by the host's), waited for through m_signal.
  std::atomic<bool> m_bUploadEnd{false};
  std::atomic<bool> m_bMakeEnd{false};
  std::atomic<bool> m_bFullHashDone{false};
  std::atomic<bool> m_bStop{false};
  // The job's own state, kept beside the registration state for the log: created, resumed (started),
  // complete, failed.
  // Set only through SetJobState, which logs each move.
  std::atomic<JobState> m_nState{JobState::kCreated};
  void SetJobState(JobState state);
  CMD5 m_md5;

  // The end flags of a job that will never start.
  void MarkEnded();
  // The start's steps: the registration's values copied (false without one), the job's counters reset and
  // its log opened, the refusal of a job without its folder or with counts that cannot be cut (true when
  // refused, failed and reported), the job's threads.
  struct StartRequest {
    std::string path;
    std::string name;
    uint64_t size = 0;
    int32_t chunks = 0;
    int32_t raids = 0;
    int64_t fileNo = 0;
  };
  bool TakeRegistration(StartRequest& request);
  void ResetForStart(const StartRequest& request, bool cuttable);
  bool RefuseStart(const StartRequest& request, bool cuttable);
  bool StartThreads(const StartRequest& request);
  // The data maker thread: cuts the file into chunks (data pieces, checksum piece, hashes, piece files) a
  // few chunks ahead of the uploads, queues their items in chunk order, and posts how it ended; the
  // scheduler arranges the job's end from there.
  void MakeData();
  // How the data maker ended.
  enum class MakerOutcome {
    kMaking,            // not ended yet
    kQueuedAll,         // every chunk's items are queued
    kFailed,            // a chunk could not be made (recorded and reported): the job stops
    kStoppedReporting,  // stopped while making: the failed status goes out again once the scheduler ended
    kStopped,           // stopped in a pause
    kCutShort,          // a chunk failed because of a stop
  };
  // The chunks made and queued one after the other, until the last, a stop or a failure.
  MakerOutcome MakeChunks(CChunkMaker& maker);
  // A chunk that could not be made: logged and recorded (and reported) unless a stop caused it.
  MakerOutcome FailMaking(const std::string& line);
  // Queues one item per piece of chunk k with its primary server (and a spare where there is one), waiting
  // while the job is paused; false when a stop came first.
  bool PushChunkItems(ChunkRecord& chunk, int32_t k);
  // The full-hash thread: the whole file's MD5 for the file report (none kept when a stop cut it short).
  void MakeFullHash();
  // The steps of BuildChunkPieces: the source opened at chunk k (the chunk's index and piece count set)
  // and its first data piece read into the checksum accumulator; a further data piece read, hashed and
  // XORed into it; a piece counted in its chunk and written to its file (false when the chunk fails).
  struct ChunkBuild;
  bool OpenChunkBuild(int32_t k, ChunkRecord& chunk, ChunkBuild& build, std::string& error);
  bool ReadDataPiece(ChunkBuild& build, bool lastChunk, PieceRecord& record, std::string& error);
  bool WritePiece(const std::string& folder, const PieceRecord& record, const char* bytes, ChunkRecord& chunk,
                  std::string& error);
  // Threads of the data maker's pool: a few where the machine has the cores, else none.
  static int BuilderCount();
  // Scheduler: a pass runs whenever something changed (a worker's state, the queue, a pause, a stop, a
  // report); while workers run, also at the policy's short bound, to count the bytes they have sent for the
  // host's progress. It starts workers on queued items, handles each one's end and counts the bytes sent,
  // until every piece is stored or the job fails or is stopped.
  void RunUpThread();
  // The scheduler's own record of its passes.
  struct SchedulerPasses {
    uint64_t seen = 0;      // the signal's generation the last wait ended with
    bool starving = false;  // since starvedSince, the queue has been empty with a place free
    JobSignal::Clock::time_point starvedSince;
    bool stoppedItself = false;  // a piece was lost or the data maker failed: the job stopped from within
  };
  // The report thread; the job fails when it cannot be started.
  void StartReportThread(UploadPolicy& policy);
  // Waits for the next change, or the policy's bound of a pass.
  void WaitForPass(const UploadPolicy& policy, SchedulerPasses& passes);
  // While the job is paused: the workers paused, the pause settled, or the job ended on a stop.
  void HoldWhilePaused(UploadPolicy& policy, SchedulerPasses& passes);
  // A look at every worker (done, failed, running), unless a stop ends the job first.
  void HandleWorkers(UploadPolicy& policy, SchedulerPasses& passes);
  // Whether the job is stopped; a failure the data maker posted stops it here.
  bool StopSeen(SchedulerPasses& passes);
  // The scheduler's end of the job, once its loop has ended: the data maker's end awaited and settled,
  // and a job that stopped itself arranged as a stopped one.
  void ArrangeEnd(SchedulerPasses& passes);
  // What follows the data maker's end: the failed status again for a maker that a stop cut off, the
  // job's result state for one that queued everything; then the maker's end flag.
  void SettleMaker();
  void SettleResult();
  // The policy's end check and what it decides (the file report, the job's end); true when it acted.
  bool RunEndCheck(UploadPolicy& policy);
  // Adds the time the queue was empty with a place free (starved: this pass found it so).
  void CountStarving(bool starved, SchedulerPasses& passes);
  // The scheduler's last step: the report thread ended, every worker ended, the connections closed.
  void EndWorkers();
  // Asks every worker to pause once the job is paused, keeps the bytes sent so far for the host and closes
  // the parked connections.
  void PauseWorkers();
  // A pass of the pause check: the pieces stored since the pause are counted and their reports queued;
  // publishes whether the pause has settled.
  void SettlePause(UploadPolicy& policy);
  // Starts workers on queued items while fewer than six run; false when the queue ran empty first.
  bool StartWorkers(UploadPolicy& policy);
  // A started worker and the scheduler's own record of it: only the scheduler's thread writes these, the
  // report thread sets reported.
  struct WorkerSlot {
    std::unique_ptr<CUploadThread> worker;
    bool handled = false;            // its end (done, or finally failed) is accounted
    std::atomic<bool> reported{false};  // its piece report was sent, or its retry used
    uint64_t accounted = 0;          // part of its bytes done already added to the job's counters
  };
  void RetireWorker(WorkerSlot& slot);
  // One worker's look; true when its piece is lost and the job failed and stopped.
  bool HandleWorker(size_t i, WorkerSlot& slot, UploadPolicy& policy);
  void AccountBytes(WorkerSlot& slot);
  // A worker seen done: counted, its chunk's completion counted, its piece report queued.
  void CountDone(WorkerSlot& slot, UploadPolicy& policy);
  // The item's chunk counts one more piece done; true when it has R of its pieces done (rebuildable).
  bool ChunkDone(const UploadData& item);
  // The policy found the file's last piece stored: every piece is accounted for.
  void MarkAllStored();
  // The scheduler's end of a job that stops or fails: every running worker is told to end and joined, a
  // piece stored meanwhile is counted, and every counted piece's report goes out before the status.
  void SettleWorkers(UploadPolicy& policy);
  void DrainReports();
  // Closes the status for the job's end (no pause or resume sends a status from now on); false, and open,
  // while the job is paused or stopped: the end waits for the resume, or gives way to the stop.
  bool CloseStatusForEnd();
  // The part of a stop that does not wait: sets the stop flags, ends the transfers of logged-in workers,
  // logs "Stop()" and wakes the scheduler.
  void RequestStop();
  // The data maker and the scheduler have set their end flags (the workers may still be ending).
  bool ThreadsEnded() const { return m_bMakeEnd && m_bUploadEnd; }
  // Sets a flag another thread may be waiting for, and wakes the waiters.
  void Raise(std::atomic<bool>& flag);
  // Piece reports: the scheduler queues them in the order the pieces were done; the report thread sends
  // them one after the other while the workers go on.
  void QueueReport(WorkerSlot& slot, bool rebuildable);
  void RunReports();
  // The job's final arrangement: records why a job that did not complete ended (stopped, closed while
  // running, failed; text says where) and sends its status, waits for the job's threads, then drops the
  // upload description. stopIfRunning stops a job that still runs instead of awaiting its end.
  void arrageUpload(const std::string& text, bool stopIfRunning = false);
  // Sets the scheduler's end of the job after a stop or a failure: the workers settled and every stored
  // piece reported, then the failed status report (when report), then the end flag.
  void EndOnStop(bool report, UploadPolicy& policy);
  // Empty while the source file is as its stamp says; else the failure text, naming the file and what
  // differs.
  std::string CheckSource();
  // The last look at the source, before the file report: once the full hash is done and every piece was
  // read, a source that changed since its stamp fails the job (logged and recorded as error 14; the failed
  // status report sends the record). True when it changed.
  bool SourceChangedAtEnd();
  // Completion reports.
  // The piece report of an item; when its chunk can be rebuilt (rebuildable: the chunk had as many pieces
  // done as it has data pieces when this one was), also the chunk report of its stored checksum piece.
  bool RequestUploadComplete(UploadData& item, bool rebuildable);
  // The file report, once the full hash is done: the file's number, hash and size, and whether it succeeded.
  bool RequestUploadCompleteFile(bool success);
  // The status report (complete, or failed); nothing more once the complete status is on its way.
  bool RequestUploadStatus(bool complete);

  void Log(const std::string& text);
  // Sets the job's error record (under its lock) and sends it as an error report.
  void RecordError(int64_t serverNo, int64_t fileNo, ::ErrorCode code, const std::string& description, bool send);
  void SendJobError(bool* ok = nullptr);
  void SetRecordState(JobState state);
  // The registration record's values, read under its lock.
  std::string RegisteredName() const;
  std::string FullHash() const;
  void DropUploadInfo();

  std::unique_ptr<UploadFileInfo> m_pUploadInfoResponse;
  mutable std::mutex m_csUploadInfo;
  std::mutex m_csError;
  std::mutex m_csArrange;
  // The end of the job and the host's pause and resume meet under m_csStatus: the final status (complete or
  // failed) closes it, and a pause or resume holds it while it acts and sends its own status, so that none
  // follows the final one. The stop request is set under it too.
  std::mutex m_csStatus;
  bool m_bStatusClosed = false;              // under m_csStatus
  std::atomic<bool> m_bCompleteSent{false};  // the complete status went out: nothing else is sent
  // The cause of the job's failure, taken from its record when the first failed status goes out.
  std::atomic<::ErrorCode> m_nFailCause{::ErrorCode::kNone};
  std::atomic<bool> m_bFailed{false};
  // Marks the job failed, with the record's code as the cause unless one was taken before.
  void LatchFailure();

  std::string m_strFilePath;
  int32_t m_nChunkCount = 0;
  int32_t m_nRaidCount = 0;
  uint64_t m_nFileSize = 0;
  uint64_t m_nPieceSize = 0;
  uint64_t m_nChunkBytes = 0;
  std::string m_strLastError;
  std::atomic<bool> m_bStopBuild{false};
  std::atomic<MakerOutcome> m_eMakerOutcome{MakerOutcome::kMaking};  // posted by the data maker
  std::recursive_mutex m_csQueue;
  std::deque<std::unique_ptr<UploadData>> m_queue;
  std::vector<UploadData*> m_doneChecksums;
  std::vector<std::unique_ptr<WorkerSlot>> m_workers;
  std::vector<stRaidCompleteCount> m_raidCounts;
  int32_t m_nTotalDatas = 0;
  std::atomic<bool> m_bAllItemsDone{false};
  std::atomic<bool> m_bSuccess{true};
  std::atomic<bool> m_bArrangeDone{false};
  bool m_bArrangeRan = false;  // under m_csArrange
  std::atomic<int32_t> m_nPendingReports{0};
  int32_t m_nNextServer = 0;
  int32_t m_nNextSpare = 0;
  CFileLog m_log;
  vesk::platform::JobFolder m_workFolder;  // the job's own folder under the working folder
  std::string m_strWorkFolder;             // its path
  std::atomic<bool> m_bWorkersPaused{false};
  std::atomic<bool> m_bPauseSettled{false};
  std::atomic<bool> m_bStarted{false};
  std::atomic<bool> m_bQueueComplete{false};
  std::thread m_hUploadThread;
  std::thread m_hHashThread;
  std::thread m_hMakeThread;
  std::string m_strIdentityName;
  std::string m_strIdentityPath;
  uint64_t m_nIdentitySize = 0;
  std::vector<ServerInfo> m_servers;
  bool m_bSendErrorLog = false;
  CPieceFiles m_pieceFiles;
  JobSignal m_signal;
  // Set by the scheduler once every worker has ended (after its end flag).
  std::atomic<bool> m_bWorkersEnded{false};
  // Report orders waiting for the report thread, and those queued or being sent.
  struct ReportOrder {
    WorkerSlot* slot = nullptr;
    bool rebuildable = false;
  };
  std::mutex m_csReports;
  std::deque<ReportOrder> m_reports;
  std::atomic<int> m_nReportsOpen{0};
  std::atomic<bool> m_bReportsQuit{false};
  // A piece report failed twice: the scheduler fails the job.
  std::atomic<bool> m_bReportFailed{false};
  std::thread m_hReportThread;
  // The job's bandwidth limit (VESK_MAX_UPLOAD_RATE at the start), shared by its workers.
  std::unique_ptr<CRateLimiter> m_pRateLimiter;
  // Logged-in connections between two pieces for the same server: at most one idle per server beside the
  // running workers' own, so a connection waits for its server's next piece however the workers end.
  CConnectionPool m_connections{kParkedPerServer};
  CSourceWatch m_sourceWatch;
  std::atomic<HeldFile> m_eHeld{HeldFile::kNone};
};

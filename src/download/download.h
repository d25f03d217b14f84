// A download job: one file fetched from its storage servers into its target file. The job owns the
// description, its plan, the piece workers, the target file's writer, its counters, state and error record
// and its log. Its threads: the scheduler (Download_New), the reconstruction thread (SumWithCheckSum), the
// planner (PlanChunks) and the keep-session thread, plus one thread per running worker.
//
// Files: download.cpp (job and lifecycle), download_start.cpp (start and local checks), download_planner.cpp,
// download_scheduler.cpp (scheduler: the policy's actions executed), download_policy.cpp (every rule of the
// scheduler), download_slot.cpp (the scheduler's workers: made, restarted), download_thread.cpp with
// download_ftp_body.cpp and download_http_body.cpp (piece worker),
// download_reassembly.cpp (reconstruction and final arrangement), download_accounting.cpp (sizes, speed,
// getters).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/client_settings.h"
#include "control/download_file_info.h"
#include "control/error_record.h"
#include "control/job_state.h"
#include "control/put_result_download.h"
#include "download/download_inbox.h"
#include "download/download_plan.h"
#include "download/download_policy.h"
#include "download/download_slot.h"
#include "download/download_thread.h"
#include "log/file_log.h"
#include "platform/job_folder.h"
#include "transfer/connection_pool.h"
#include "transfer/file_writer.h"
#include "transfer/rate_limiter.h"
#include "transfer/transfer_clock.h"

// What the library interface hands a job before it starts: the job never reads the process-wide state.
struct DownloadJobSettings {
  std::string strWorkFolder;  // the library's working folder: the job keeps its checksum pieces in a folder
                              // of its own under it
  ClientSettings settings;    // from the last login
  bool bVerifyPieces = true;  // check every piece against its hash
  int64_t nMaxRate = 0;       // bytes per second for the whole job, shared by its workers; 0: no limit
  int64_t nDiskRate = 0;      // fault hook: the target file's disk takes finished pieces at this rate; 0: off
};

class CDownload {
 public:
  // The job's log "DownloadLog.txt" goes into logFolder (none when it is empty).
  explicit CDownload(const std::string& logFolder = std::string());
  virtual ~CDownload();
  CDownload(const CDownload&) = delete;
  CDownload& operator=(const CDownload&) = delete;

  // --- Library interface ---

  // Takes the description (null does nothing) and builds the job's plan from it.
  void SetDownloadData(std::unique_ptr<DownloadFileInfo> info);
  bool HasDescription() const;
  // Working folder, login settings and checks, copied before StartDownload.
  void Configure(const DownloadJobSettings& settings);
  // True when the job runs or is already complete; false when it ended in failure before any transfer.
  bool StartDownload(const std::string& folder, const std::string& fileName, bool resume);
  // kPaused pauses, kDownloading resumes: the state and the workers' switches (ApplyPauseState, under the
  // state lock m_csState), then the pause or resume report (SendPauseReport, a control-server request).
  bool ApplyPauseState(JobState state);
  void SendPauseReport(JobState state);
  // Host threads inside a call on this job outside the library lock; destruction waits for them.
  void EnterHostCall() { ++m_nHostUsers; }
  void LeaveHostCall();
  int32_t HostUsers() const { return m_nHostUsers.load(); }
  // Waits until condition holds or the deadline passes (false then). The condition is read again whenever
  // the job's state, its end mark or its host users change, so it may look at those.
  template <typename Condition>
  bool WaitUntil(DownloadInbox::Clock::time_point deadline, Condition condition) {
    return m_inbox.WaitUntil(deadline, condition);
  }
  // Sets the end mark and wakes whoever waits for it.
  void MarkFinished();
  // Requests the end of the job (the job ends paused unless it has failed).
  void SetStop();
  // Stores a job state under the state lock, logs the move ("Job State:a->b") and wakes the job's waiters.
  void SetJobState(JobState state);
  JobState GetJobState() const { return m_nState.load(); }
  ::ErrorCode ErrorCode() const { return m_errorRecord.Code(); }

  // Getter values.
  int64_t CurrentSpeed();
  int64_t AverageSpeed();
  int64_t DownloadTime();
  int64_t SizeForServerType(int type);
  uint64_t Downloaded() const { return m_nDownloaded.load(); }
  uint64_t SkipSize() const { return m_nSkipSize.load(); }
  uint32_t ThreadCount() const { return m_nThreadCount.load(); }
  int64_t FileNo() const { return m_nFileNo.load(); }
  // The job has reached its end state (set by the final arrangement, or by a start that ended at once).
  bool IsFinished() const { return m_bFinished.load(); }

 private:
  // Tests reach the steps and the members through this class, which only tests define.
  friend class DownloadTestPeer;

  // --- Steps ---

  // Ends a start that found the job cannot run: the error record, the failure result report and the error
  // report; false.
  bool FailStart(::ErrorCode code, const std::string& description);
  // StartDownload's steps, in the order it takes them.
  // Checks that the job has a description, a file number, a file name and a folder; false after ending it
  // failed.
  bool CheckRequest(const std::string& folder, const std::string& fileName);
  // Takes the file number, sends the start report, counts the chunks and fixes the target path; returns the
  // folder without its trailing separator.
  std::string TakeRequest(const std::string& folder, const std::string& fileName);
  // Checks where the file goes: the job's own folder, the disk space and the FAT32 limit of the folder's
  // volume, and that the chunks cover the file exactly; false after failing the start.
  bool CheckPlace(const std::string& base);
  // Ends a start whose target file cannot be opened: the error record, the failure result report and the
  // error report; false.
  bool FailTargetOpen();
  // Ends a start that found every chunk already complete on disk: the file cut to its data, the job
  // complete; true.
  bool EndAlreadyComplete();
  // Sets the running limit, the start state (paused when the host paused meanwhile) and the speed clocks.
  void PrepareRun();
  // Counts the data pieces still to fetch, from the first incomplete chunk on.
  uint32_t CountPiecesToFetch();
  // Starts the scheduler, reconstruction, planner and keep-session threads; false when the scheduler cannot
  // be started (the job has then ended failed).
  bool StartJobThreads();
  // Finds the complete chunks of a resumed file (each checked against its hash) and opens the target file;
  // the first chunk still to fetch, or -1 when the file cannot be opened.
  int32_t CheckLocalFile(const std::string& path, bool resume);
  // Opens (or creates) the target file through the job's writer, the received count back at 0.
  bool OpenTargetFile(const std::string& path);
  // True when the volume of drive has room for sizeForSpace bytes and a margin, and, for more than 4 GiB
  // (sizeForLimit), is not FAT32; false with the disk-space or FAT32 error recorded.
  bool CheckDiskSpace(const std::string& drive, uint64_t sizeForLimit, uint64_t sizeForSpace);
  // False (the FAT32 error recorded, the notice shown) when the volume's file system is FAT32.
  bool CheckFat32(const std::string& drive);
  // The planner thread: makes the workers of every chunk's pieces and hands them to the scheduler; a chunk
  // it cannot lay out is handed over as the plan's failure, and the planner ends.
  void PlanChunks();
  // PlanChunks' steps for one chunk.
  // The chunk's layout: its list checked against the geometry, and its data against the file's size from
  // the planner's offset on.
  ChunkLayout LayOutChunk(const ChunkPlan& chunk) const;
  // Notes whether the checksum piece is missing, adds a placeholder for one missing piece and sorts the
  // pieces by order.
  void CompletePieceList(ChunkPlan& chunk, const ChunkLayout& layout);
  // Makes the chunk's data-piece workers and hands each to the scheduler; false when a stop came meanwhile.
  bool QueueChunkWorkers(size_t c, ChunkPlan& chunk);
  // One data piece's worker at the planner's offset (which moves past the piece); a placeholder's or an
  // unusable piece's is born failed.
  std::unique_ptr<CDownloadThread> PlanPieceWorker(size_t c, size_t j, PiecePlan* piece);
  // The scheduler's end of a job whose plan failed (nothing when it has not): the failed state, the stop,
  // the failure's record and its report.
  void EndOnPlanFailure();
  // The scheduler thread: each pass takes the planner's workers, starts waiting ones on free slots and
  // handles those that finished or failed, until the job is done, has failed or is stopped.
  void Download_New();
  enum class DispatchResult { kStarted, kStartFailed, kNoSlot, kParked };
  // Starts a waiting worker (position i of m_active) on a free running slot: kNoSlot while none is free, too
  // many pieces are in flight or the job is paused; kParked for a worker that already holds the checksum
  // piece (not started from here); kStartFailed when it cannot be started.
  DispatchResult DispatchWaiting(DownloadSlot& slot, int32_t i);
  // Moves pending workers into m_active while there are slots the waiting ones do not take (a worker born
  // failed needs none); true when any moved.
  bool AdoptPending(uint32_t waiting);
  // Appends a worker to m_active, gives it its position there and tracks it; the position.
  int32_t AppendActive(std::unique_ptr<CDownloadThread> worker);
  // The scheduler's passes visit the worker at position until its end has been taken in.
  void Track(int32_t position);
  // Tracked workers whose transfer runs or whose end the scheduler has not yet taken in (the pieces in
  // flight, bounded by kMaxPiecesInFlight).
  uint32_t CountPiecesInFlight();
  // What a worker is given when it is made.
  WorkerParams MakeWorkerParams();
  // A worker for piece pieceIndex of chunk chunkIndex, whose data goes to fileOffset of the target file.
  std::unique_ptr<CDownloadThread> MakeWorker(uint32_t chunkIndex, uint32_t pieceIndex, uint64_t fileOffset);
  // The worker's restarts, with the scheduler's marks: its end is taken in again once it has started over.
  // On the next server (or over HTTP on the same one); false when there is none or it cannot start.
  bool RestartOnNextServer(DownloadSlot& slot);
  bool RestartOverHttp(DownloadSlot& slot);
  // Back to waiting, to fetch its piece a second time.
  void Redownload(DownloadSlot& slot);
  // What the policy is told of a failed worker.
  FailedWorker FailedFacts(int32_t i, const CDownloadThread& worker);
  // What the policy is told of a transferring worker whose running attempt is attempt.
  ProgressFacts ProgressFactsOf(int32_t i, const DownloadSlot& slot, uint32_t attempt);
  // Hands the chunk's rebuild target, as the policy now records it, to its checksum records.
  void HandOverRebuild(uint32_t chunk);
  // Handles a worker that ended: joins it, counts its bytes and, for a failure, records the error and carries
  // out what the failure policy answers (another server, HTTP, the checksum piece); false when the job fails.
  bool Data_Fail(int32_t i, DownloadSlot& slot);
  // The policy's kOrderChecksum for the failed worker at i: the workers of its chunk's checksum piece, at the
  // failed piece's offset; its slot goes back.
  void OrderChecksum(int32_t i, DownloadSlot& slot, const std::string& description);
  // The failed worker at i found no next server: asks the policy again and executes its answer (a second
  // download of the recorded soft failure, the HTTP attempt, the chunk lost); false when the job fails.
  bool AfterNextServerFailed(int32_t i, DownloadSlot& slot, const FailedWorker& facts,
                             const std::string& description);
  // When a write of the target file has failed: records it (the disk-space or the file code, with the
  // system's reason) and answers true; the job then ends at once as failed.
  bool RecordWriteFailure();
  // Sends the job's error record as an error report (not for a slow transfer or a missing piece; with
  // prefix its description starts "fail:"), then clears the record's code unless the failure is local.
  void ReportFailure(bool prefix);
  // The reconstruction thread: rebuilds a chunk's missing data piece from its other pieces and its checksum
  // piece once they are in, until the scheduler is done.
  void SumWithCheckSum();
  // One walk of the reconstruction records: rebuilds each piece whose chunk has all its other pieces in,
  // counting the rebuilds done and failed; a failure ends the walk and marks the scheduler done.
  void RebuildReadyPieces(int32_t& done, int32_t& failed);
  // The reconstruction thread's end: drops the records, fails the job when a rebuild failed or a received
  // checksum piece was never used, and marks the thread done.
  void EndReconstruction(int32_t done, int32_t failed);
  // Rebuilds the chunk's missing data piece of a record and writes it into the target file; false when that
  // fails (the reason is in the log and, for a mismatch, the error record).
  bool RebuildPiece(CheckSumJob* job, const RebuildTarget& target);
  // The missing data piece of a rebuild: its size and the bytes a worker had received of it.
  struct MissingPiece {
    uint64_t nSize = 0;
    uint64_t nReceived = 0;
  };
  // RebuildPiece's steps, in order.
  // Reads the chunk's checksum piece from the working folder into parity.
  bool ReadChecksumPiece(const CheckSumJob& job, const std::string& path, uint64_t checksumSize,
                         std::vector<unsigned char>& parity);
  // Folds every other data piece of the chunk, read back from the target file, into parity; notes the size
  // and received bytes of the missing piece (of order missingOrder).
  bool FoldOtherPieces(const CheckSumJob& job, const ChunkPlan& chunk, int32_t missingOrder,
                       std::vector<unsigned char>& parity, MissingPiece& missing);
  // Writes the rebuilt bytes at the offset of the lost piece's worker (position workerIndex of m_active) and
  // checks them against the piece's or the chunk's hash.
  bool WriteRebuiltPiece(const CheckSumJob& job, const ChunkPlan& chunk, int32_t workerIndex,
                         const std::vector<unsigned char>& rebuilt);
  // Cuts the target file of a resumed job back to the chunks, from the first on, that are complete.
  void calcCompleteCData();
  // The job's final arrangement: stops and joins every worker, waits for the reconstruction thread, sets
  // the file's length and sends the result, then the end state.
  void ArrangeDownload();
  // ArrangeDownload's steps.
  // Raises every worker's pause and stop switches and joins each once its transfer has ended.
  void StopAndJoinWorkers();
  // Sends the result report the job's end calls for (failure, pause or completion) and sets the end state.
  void SendEndResult();
  // Cuts a complete target file to exactly the data of its chunks.
  void TrimToData();
  // A running worker's progress: counts its bytes and executes what the policy answers (its slot given back
  // at half its piece, a measurement of its chunk, the arming of its slow check).
  void CheckSize(int32_t i, DownloadSlot& slot);
  // A worker that completed its piece: joins it, gives back its slot and counts the completion, its bytes
  // and, for a checksum piece, the reconstruction order.
  void Speed(int32_t i, DownloadSlot& slot);
  // The keep-session thread: pings the control server once per period until the job ends or is stopped.
  void KeepSession();
  // Drops every worker (its destructor stops and joins it) and the reconstruction records.
  void ClearDownloadThreadData();

  // Chunk hash check of the data in the target file (front to back through the writer); true when it
  // matches or the chunk carries no usable hash and integrity checks are off.
  bool VerifyChunk(const ChunkPlan& chunk, uint64_t offset);
  // The check of a rebuilt piece (length bytes at data, not yet written or just written): against the
  // piece's own hash when it has one, else the whole chunk in the file against the chunk hash.
  bool RebuiltDataMatches(const ChunkPlan& chunk, const PiecePlan* piece, const unsigned char* data,
                          size_t length);

  // Keep-session period in seconds (300; tests shorten it).
  std::atomic<int64_t> m_nKeepSessionSeconds{300};

  // --- Job members, grouped by who writes them ---

  // Where the threads meet (see download_inbox.h): declared first, so they outlive everything that waits.
  DownloadInbox m_inbox;
  // Woken whenever the job's or a worker's pause or stop switches change; workers wait on it while paused.
  DownloadInbox m_pauseGate;

  // Locks. m_csState, the state lock: the state, the scheduler's done mark, the thread count, the chunk count, the
  // first incomplete chunk, the description's hand-over, m_active, m_sumJobs and m_tempFiles; held only for
  // short updates, no other lock inside it.
  mutable std::mutex m_csState;
  std::mutex m_csQueue;          // guards m_pending
  std::mutex m_csResult;         // one report at a time (the host's pause and the scheduler's result)
  mutable std::mutex m_csError;  // guards the texts of m_errorRecord (its code is atomic)

  // Set by the host's thread before the job's threads start (SetDownloadData, Configure, StartDownload),
  // then only read.
  std::unique_ptr<DownloadFileInfo> m_pFileInfo;
  uint64_t m_nFileSize = 0;  // the description's file size; planned data never passes it
  std::string m_strTargetPath;
  std::string m_strFolder;
  std::string m_strFileName;
  bool m_bResume = false;
  uint64_t m_nCheckSize = 2097152;
  uint64_t m_nCheckTime = 5;
  vesk::platform::JobFolder m_workFolder;  // the job's own folder under the working folder
  std::string m_strWorkFolder;             // its path
  bool m_bUseLogSave = false;
  bool m_bSendErrorLog = false;
  bool m_bVerifyPieces = true;
  int32_t m_nConnectLevel = 2;
  // The job's bandwidth limit, shared by every worker's transfers (made by Configure).
  std::unique_ptr<CRateLimiter> m_rateLimiter = std::make_unique<CRateLimiter>(0);
  // Logged-in storage connections between pieces, for the next piece on the same server. Emptied at a
  // pause, a stop and the end; with the running workers' connections within the running limit.
  CConnectionPool m_connections;
  std::atomic<uint32_t> m_nChunkCount{1};
  std::atomic<uint32_t> m_nFirstCountChunk{0};
  std::atomic<uint32_t> m_nFirstPlanChunk{0};
  std::atomic<uint32_t> m_nRunLimit{0};

  // The plan: chunks not yet planned and the offsets by the planner, the marks of planned chunks by the
  // scheduler (and a rebuild's by the reconstruction thread).
  DownloadPlan m_plan;
  std::atomic<uint64_t> m_nPlanOffset{0};
  std::atomic<uint32_t> m_nTotalCount{0};  // counted at the start, corrected by the planner
  std::list<std::unique_ptr<CDownloadThread>> m_pending;  // planner appends, scheduler takes; under m_csQueue
  // The planner's failure for the scheduler: the mark, and its description under m_csQueue.
  std::atomic<bool> m_bPlanFailed{false};
  std::string m_strPlanFailure;

  // The scheduler thread's own (others read m_active under m_csState).
  DownloadPolicy m_policy;  // every rule of the scheduler, with the chunks' recovery marks
  std::vector<std::unique_ptr<DownloadSlot>> m_active;  // under m_csState
  std::set<int32_t> m_tracked;  // positions of m_active whose end the scheduler has not taken in
  std::vector<std::unique_ptr<CheckSumJob>> m_sumJobs;  // appended here, walked by reconstruction; under m_csState
  std::atomic<uint32_t> m_nRunning{0};
  uint32_t m_nInFlight = 0;  // pieces in flight: counted at each pass, plus the starts of the pass
  std::atomic<uint32_t> m_nCompleteCount{0};
  std::atomic<uint32_t> m_nChecksumCount{0};

  // Progress the host's getters read, written by the scheduler (and by a rebuild and the getters' marks).
  std::atomic<uint64_t> m_nDownloaded{0};
  std::atomic<uint64_t> m_nSkipSize{0};
  std::atomic<uint32_t> m_nThreadCount{0};
  std::atomic<uint64_t> m_nDakBytes{0};
  std::atomic<uint64_t> m_nWemBytes{0};
  std::atomic<uint64_t> m_nZorBytes{0};
  std::atomic<uint64_t> m_nTypeBytesReported[3] = {0, 0, 0};
  CTransferClock m_speedClock;
  CTransferClock m_avgClock;
  std::atomic<uint64_t> m_nElapsed{0};

  // State and marks, written by several threads (each change posted to the inbox).
  std::atomic<JobState> m_nState{JobState::kCreated};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSumDone{false};
  std::atomic<bool> m_bSchedulerDone{false};
  std::atomic<bool> m_bFinished{false};
  std::atomic<bool> m_bAllDone{false};
  // Set while the job is paused: workers started meanwhile wait before their first attempt.
  std::atomic<bool> m_bPausedFlag{false};
  std::atomic<int64_t> m_nFileNo{0};
  std::atomic<int32_t> m_nLogNo{-1};
  std::atomic<int32_t> m_nHostUsers{0};
  ErrorRecord m_errorRecord;

  // What the job owns and its threads use.
  CFileWriter m_writer;
  CPutResultDownload m_result;
  CFileLog m_log;
  std::vector<std::string> m_tempFiles;  // under m_csState
  std::thread m_schedulerThread;
  std::thread m_sumThread;
  std::thread m_keepSessionThread;
  std::thread m_plannerThread;

  // --- Helpers of the steps ---

  // A move of the job's state, announced once the state lock is released.
  struct JobStateMove {
    JobState from = JobState::kCreated;
    JobState to = JobState::kCreated;
  };
  // Under m_csState: stores the state; the move goes to AnnounceJobState once the lock is released.
  JobStateMove MoveJobState(JobState state);
  // Logs a move that changed the state and wakes the job's waiters.
  void AnnounceJobState(const JobStateMove& move);
  // One line to the job log (printf format).
  void Log(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  // The error record's description (under its lock).
  std::string ErrorDescription() const;
  void SetError(int64_t serverNo, int64_t fileNo, ::ErrorCode code, const std::string& description);
  void CopyError(const ErrorRecord& record);
  void SetErrorFileNo(int64_t fileNo);
  // Sends the error record as an error report when the setting asks for it.
  void SendError();
  // The result report of kind (negative pause, 0 failure, positive completion) with the per-type counts.
  void SendResult(DownloadResult result);
  // Ends StartDownload with a state: stored, m_bFinished set.
  void EndWithState(JobState state);
  // Adds bytes to the count of a server type ("dak", "wem", "zor").
  void AddTypeBytes(const std::string& type, uint64_t bytes);
  // Accounts a worker's progress: m_nDownloaded for data pieces (and without piece), the type count when
  // withType.
  void AccountProgress(DownloadSlot& slot, bool withType);
  // Gives back a worker's running slot once.
  void ReleaseSlot(DownloadSlot& slot);
  void DecrementThreadCount();
  // The slot at a position of m_active (under m_csState); null when out of range.
  DownloadSlot* ActiveAt(int32_t i);
  size_t ActiveCount();
  // Starts a job thread; false (error code 16 recorded) when it cannot be created.
  bool StartThread(std::thread& thread, void (CDownload::*body)(), const char* name);
  // Joins every job thread that was started.
  void JoinThreads();
};

// The type index of a server type text: 0 dak, 1 wem, 2 zor, -1 for anything else.
int ServerTypeIndex(const std::string& type);

// A download job: one file fetched from its storage servers into its target file. The job owns the
// description, its plan, the piece workers, the target file's writer, its counters, state and error record
// and its log. Its threads: the scheduler (Download_New), the reconstruction thread (SumWithCheckSum), the
// planner (PlanChunks) and the keep-session thread, plus one thread per running worker.
//
// Files: download.cpp (job and lifecycle), download_start.cpp (start and local checks), download_planner.cpp,
// download_scheduler.cpp (scheduler and failure policy), download_thread.cpp (piece worker),
// download_reassembly.cpp (reconstruction and final arrangement), download_accounting.cpp (sizes, speed,
// getters).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/client_settings.h"
#include "control/download_file_info.h"
#include "control/error_record.h"
#include "control/put_result_download.h"
#include "download/download_plan.h"
#include "log/file_log.h"
#include "platform/job_folder.h"
#include "transfer/file_writer.h"
#include "transfer/transfer_clock.h"

class CDownloadThread;

// What the library interface hands a job before it starts: the job never reads the process-wide state.
struct DownloadJobSettings {
  std::string strWorkFolder;  // the library's working folder: the job keeps its checksum pieces in a folder
                              // of its own under it
  ClientSettings settings;    // from the last login
  bool bVerifyPieces = true;  // check every piece against its hash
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
  bool HasDescription() const { return m_pFileInfo != nullptr; }
  // Working folder, login settings and checks, copied before StartDownload.
  void Configure(const DownloadJobSettings& settings);
  // True when the job runs or is already complete; false when it ended in failure before any transfer.
  bool StartDownload(const std::string& folder, const std::string& fileName, bool resume);
  // 4 pauses, 2 resumes: the state and the workers' switches (ApplyPauseState, under lock A), then the
  // pause or resume report (SendPauseReport, a control-server request).
  void SetPauseState(int32_t state);
  bool ApplyPauseState(int32_t state);
  void SendPauseReport(int32_t state);
  // Host threads inside a call on this job outside the library lock; destruction waits for them.
  std::atomic<int32_t> m_nHostUsers{0};
  // Requests the end of the job (the job ends paused unless it has failed).
  void SetStop();
  // Stores a job state under the state lock.
  void SetJobState(int32_t state);
  int32_t GetJobState() const { return m_nState.load(); }
  int32_t ErrorCode() const { return m_errorRecord.nCode.load(); }

  // Getter values.
  int64_t CurrentSpeed();
  int64_t AverageSpeed();
  int64_t DownloadTime();
  int64_t SizeForServerType(int type);

  // --- Steps (public for the engine's tests) ---

  int32_t CheckLocalFile(const std::string& path, bool resume);
  bool OpenTargetFile(const std::string& path);
  bool CheckDiskSpace(const std::string& drive, uint64_t sizeForLimit, uint64_t sizeForSpace);
  bool CheckFat32(const std::string& drive);
  void PlanChunks();
  void Download_New();
  void DispatchWaiting(ChunkPlan* chunk, CDownloadThread* worker, int32_t i, uint32_t pieceIndex);
  bool Data_Fail(int32_t i, CDownloadThread* worker);
  void ReportFailure(bool prefix);
  void SumWithCheckSum();
  bool RebuildPiece(CheckSumJob* job);
  void calcCompleteCData();
  void ArrangeDownload();
  void CheckSize(int32_t i, CDownloadThread* worker);
  void Speed(int32_t i, CDownloadThread* worker);
  void KeepSession();
  void ClearDownloadThreadData();

  // Chunk hash check of the data in the target file (front to back through the writer); true when it
  // matches or the chunk carries no usable hash and integrity checks are off.
  bool VerifyChunk(const ChunkPlan& chunk, uint64_t offset);

  // Keep-session period in seconds (300; tests shorten it).
  std::atomic<int64_t> m_nKeepSessionSeconds{300};

  // --- Job members ---

  std::unique_ptr<DownloadFileInfo> m_pFileInfo;
  DownloadPlan m_plan;
  uint64_t m_nFileSize = 0;  // the description's file size; planned data never passes it
  // Lock A: the state, the scheduler's done mark, the thread count, the chunk count, the first incomplete
  // chunk, m_active and m_sumJobs; held only for short updates, no other lock inside it.
  mutable std::mutex m_csState;
  std::mutex m_csQueue;  // guards m_pending
  CFileWriter m_writer;
  std::string m_strTargetPath;
  std::atomic<uint32_t> m_nChunkCount{1};
  std::atomic<uint32_t> m_nThreadCount{0};
  std::atomic<uint64_t> m_nSkipSize{0};
  std::atomic<uint64_t> m_nDownloaded{0};
  std::atomic<int64_t> m_nFileNo{0};
  std::string m_strFolder;
  std::string m_strFileName;
  bool m_bResume = false;
  CPutResultDownload m_result;
  std::mutex m_csResult;  // one report at a time (the host's pause and the scheduler's result)
  std::atomic<int32_t> m_nLogNo{-1};
  std::atomic<uint64_t> m_nPlanOffset{0};
  std::atomic<uint64_t> m_nDakBytes{0};
  std::atomic<uint64_t> m_nWemBytes{0};
  std::atomic<uint64_t> m_nZorBytes{0};
  std::atomic<uint64_t> m_nTypeBytesReported[3] = {0, 0, 0};
  uint64_t m_nCheckSize = 2097152;
  uint64_t m_nCheckTime = 5;
  std::thread m_schedulerThread;
  std::thread m_sumThread;
  std::thread m_keepSessionThread;
  std::thread m_plannerThread;
  std::atomic<uint32_t> m_nFirstCountChunk{0};
  std::atomic<uint32_t> m_nFirstPlanChunk{0};
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bSumDone{false};
  std::atomic<bool> m_bSchedulerDone{false};
  std::atomic<bool> m_bFinished{false};
  std::atomic<bool> m_bAllDone{false};
  CTransferClock m_speedClock;
  CTransferClock m_avgClock;
  std::atomic<uint64_t> m_nElapsed{0};
  std::atomic<uint32_t> m_nTotalCount{0};
  std::atomic<uint32_t> m_nCompleteCount{0};
  std::atomic<uint32_t> m_nChecksumCount{0};
  std::atomic<int32_t> m_nState{1};
  ErrorRecord m_errorRecord;
  mutable std::mutex m_csError;  // guards the texts of m_errorRecord (its code is atomic)
  CFileLog m_log;
  vesk::platform::JobFolder m_workFolder;  // the job's own folder under the working folder
  std::string m_strWorkFolder;             // its path
  std::atomic<bool> m_bUseHttp{false};
  uint32_t m_nHttpSwitches = 0;
  bool m_bUseLogSave = false;
  bool m_bSendErrorLog = false;
  bool m_bVerifyPieces = true;
  std::vector<std::unique_ptr<CDownloadThread>> m_active;  // under m_csState
  std::vector<std::unique_ptr<CheckSumJob>> m_sumJobs;     // under m_csState
  std::list<std::unique_ptr<CDownloadThread>> m_pending;   // under m_csQueue
  std::atomic<uint32_t> m_nRunning{0};
  std::atomic<uint32_t> m_nRunLimit{0};
  std::atomic<bool> m_bNoLimit{false};
  int32_t m_nConnectLevel = 2;
  std::vector<std::string> m_tempFiles;  // under m_csState
  // Set while the job is paused: workers started meanwhile wait before their first attempt.
  std::atomic<bool> m_bPausedFlag{false};

  // --- Helpers of the steps ---

  // One line to the job log (printf format).
  void Log(const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
  // The error record's description (under its lock).
  std::string ErrorDescription() const;
  void SetError(int64_t serverNo, int64_t fileNo, int32_t code, const std::string& description);
  void CopyError(const ErrorRecord& record);
  void SetErrorFileNo(int64_t fileNo);
  // Sends the error record as an error report when the setting asks for it.
  void SendError();
  // The result report of kind (negative pause, 0 failure, positive completion) with the per-type counts.
  void SendResult(int32_t kind);
  // Ends StartDownload with a state: stored, m_bFinished set.
  void EndWithState(int32_t state);
  // Adds bytes to the count of a server type ("dak", "wem", "zor").
  void AddTypeBytes(const std::string& type, uint64_t bytes);
  // Accounts a worker's progress: m_nDownloaded for data pieces (and without piece), the type count when
  // withType.
  void AccountProgress(CDownloadThread* worker, bool withType);
  // Gives back a worker's running slot once.
  void ReleaseSlot(CDownloadThread* worker);
  void DecrementThreadCount();
  // The worker at a position of m_active (under lock A); null when out of range.
  CDownloadThread* ActiveAt(int32_t i);
  size_t ActiveCount();
  // Starts a job thread; false (error code 16 recorded) when it cannot be created.
  bool StartThread(std::thread& thread, void (CDownload::*body)(), const char* name);
  // Joins every job thread that was started.
  void JoinThreads();
};

// The type index of a server type text: 0 dak, 1 wem, 2 zor, -1 for anything else.
int ServerTypeIndex(const std::string& type);

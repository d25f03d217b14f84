// A download job: one file being fetched into its target. This holds what the library interface reads
// (state, finished flag, error record, speed and size counters); the engine's steps extend it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "control/error_record.h"
#include "transfer/transfer_clock.h"

class CDownload {
 public:
  CDownload();
  virtual ~CDownload();
  CDownload(const CDownload&) = delete;
  CDownload& operator=(const CDownload&) = delete;

  // Stores a job state under the state lock.
  void SetJobState(int32_t state);
  // The job state (a single value, read without the lock).
  int32_t GetJobState() const { return m_nState.load(); }
  // Code of the job's error record (0 when none).
  int32_t ErrorCode() const;
  // Bytes per second since the previous call (bytes received since the job started, less those of the
  // skip mark kept while paused).
  int64_t CurrentSpeed();

  // Lock A: guards the state and the engine's short bookkeeping updates; no other lock is taken inside it.
  mutable std::mutex m_csState;
  // Job state, 1 created, 2 downloading, 3 stored by the host, 4 paused or stopped, 5 complete, 6 failed;
  // written under m_csState.
  std::atomic<int32_t> m_nState{1};
  // The job has reached its end state.
  std::atomic<bool> m_bFinished{false};
  // Last error of the job.
  ErrorRecord m_errorRecord;
  std::atomic<int64_t> m_nFileNo{0};
  std::atomic<uint64_t> m_nDownloaded{0};
  std::atomic<uint64_t> m_nSkipSize{0};
  // Current speed (mode 0), started when the download starts.
  CTransferClock m_speedClock;
};

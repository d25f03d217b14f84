// An upload job: one local file being cut into pieces and stored. This holds what the library interface
// reads (registration record and its state, end flags, error record, byte counters, speed); the engine's
// steps extend it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "control/error_record.h"
#include "control/upload_file_info.h"
#include "transfer/transfer_clock.h"
#include "platform/md5.h"

class CUpload {
 public:
  CUpload();
  virtual ~CUpload();
  CUpload(const CUpload&) = delete;
  CUpload& operator=(const CUpload&) = delete;

  // Installs the registration record (destroying any earlier one) and copies its file number.
  void SetUploadInfo(std::unique_ptr<UploadFileInfo> info);
  // True once a registration record is installed.
  bool HasUploadInfo() const;
  // State of the registration record; 6 (failed) while the job has none.
  int32_t RegistrationState() const;
  int32_t ErrorCode() const { return m_errorRecord.nCode; }
  // Average bytes per second of all pieces sent since the start.
  int64_t CurrentSpeed() { return m_speedClock.Rate(m_nUploadedAll.load()); }

  // Registration record; installed by the host's thread (under m_csUploadInfo) before the job's threads
  // start, while another host thread may read its state.
  std::unique_ptr<UploadFileInfo> m_pUploadInfoResponse;
  std::atomic<bool> m_bUploadEnd{false};
  std::atomic<bool> m_bMakeEnd{false};
  std::atomic<bool> m_bFullHashDone{false};
  std::atomic<bool> m_bStop{false};
  // 1 created, 3 started, 5 complete, 6 failed.
  std::atomic<int32_t> m_nState{1};
  std::atomic<int64_t> m_nFileNo{0};
  std::atomic<uint64_t> m_nUploadedData{0};
  std::atomic<uint64_t> m_nUploadedAll{0};
  std::atomic<uint64_t> m_nSkipSize{0};
  // Speed (mode 1), started by the start of the upload.
  CTransferClock m_speedClock;
  ErrorRecord m_errorRecord;
  // Its stop flag ends the full hash.
  CMD5 m_md5;

 private:
  // Guards replacing the registration record against the state getter's read of it.
  mutable std::mutex m_csUploadInfo;
};

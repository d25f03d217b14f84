/*
 * Computes how a file is cut into pieces and keeps the state that the threads of an upload job
 * share. The registration record is reached under m_csUploadInfo and the error record is written
 * under m_csError. End flags are atomics, and setting them is followed by a wake of the signal on
 * which WaitForEnd sleeps.
 */
#include "upload/upload.h"

#include <cmath>
#include <utility>

#include "control/error_report.h"
#include "upload/upload_text.h"

using vesk::upload::Format;

UploadGeometry ComputeGeometry(uint64_t fileSize, int32_t chunkCount, int32_t raidCount) {
  UploadGeometry geometry;
  if (chunkCount < 1 || raidCount < 1) return geometry;
  const uint32_t pieces = static_cast<uint32_t>(chunkCount) * static_cast<uint32_t>(raidCount);
  // The 32-bit product can wrap to 0, as 65536 x 65536 does, and would then be a zero divisor.
  // After any other wrap the 64-bit total below exceeds INT32_MAX, so valid stays false.
  if (pieces == 0) return geometry;
  // 1000 bytes in 3 chunks of 3 data pieces: 1000 / 9 rounds up to 112, a chunk spans 336 bytes,
  // and the total is 3 x (3 + 1) = 12 pieces.
  const double piece = std::ceil(static_cast<double>(fileSize) / static_cast<double>(pieces));
  geometry.pieceSize = static_cast<uint64_t>(piece);
  geometry.chunkBytes = static_cast<uint64_t>(raidCount) * geometry.pieceSize;
  const int64_t total = static_cast<int64_t>(chunkCount) * (static_cast<int64_t>(raidCount) + 1);
  if (total > INT32_MAX) return geometry;
  geometry.totalDatas = static_cast<int32_t>(total);
  geometry.valid = true;
  return geometry;
}

CUpload::CUpload() { m_errorRecord.nPart = kErrorPartUpload; }

void CUpload::SetUploadInfo(std::unique_ptr<UploadFileInfo> info) {
  // Declared before the guard and so destroyed after it: the earlier record is freed once the
  // mutex is released.
  std::unique_ptr<UploadFileInfo> old;
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  old = std::move(m_pUploadInfoResponse);
  m_pUploadInfoResponse = std::move(info);
  m_nFileNo.store(m_pUploadInfoResponse ? m_pUploadInfoResponse->nFileNo : 0);
}

// m_nFileNo is left as it is, so ResultFileNo still has an answer once the record is gone.
void CUpload::DropUploadInfo() {
  std::unique_ptr<UploadFileInfo> old;
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  old = std::move(m_pUploadInfoResponse);
}

bool CUpload::HasUploadInfo() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  return m_pUploadInfoResponse != nullptr;
}

JobState CUpload::GetJobState() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  if (!m_pUploadInfoResponse) return m_eHeld == HeldFile::kComplete ? JobState::kComplete : JobState::kFailed;
  return static_cast<JobState>(m_pUploadInfoResponse->nState.load());
}

void CUpload::SetJobState(JobState state) {
  // The exchange gives each caller the state it replaced, so two threads setting the same state
  // log the move once.
  const JobState was = m_nState.exchange(state);
  if (was != state) Log(Format("Job State:%d->%d", static_cast<int>(was), static_cast<int>(state)));
}

void CUpload::SetRecordState(JobState state) {
  {
    std::lock_guard<std::mutex> guard(m_csUploadInfo);
    if (m_pUploadInfoResponse) m_pUploadInfoResponse->nState = static_cast<int32_t>(state);
  }
  // Woken after the lock is released, so a waiter that reads the record does not run into a mutex
  // still held here.
  m_signal.Wake();
}

std::string CUpload::RegisteredName() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  return m_pUploadInfoResponse ? m_pUploadInfoResponse->sName : std::string();
}

std::string CUpload::FullHash() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  return m_pUploadInfoResponse ? m_pUploadInfoResponse->sFullHash : std::string();
}

void CUpload::SetIdentity(const std::string& name, const std::string& path, uint64_t size) {
  m_strIdentityName = name;
  m_strIdentityPath = path;
  m_nIdentitySize = size;
}

bool CUpload::HasIdentity(const std::string& name, const std::string& path, uint64_t size) const {
  return m_strIdentityName == name && m_strIdentityPath == path && m_nIdentitySize == size;
}

// The number, size and held state are set before MarkEnded wakes the waiters, so they find them in
// place.
void CUpload::MarkExisting(int64_t fileNo, uint64_t size, HeldFile held) {
  m_nFileNo = fileNo;
  m_progress.dataBytes = size;
  m_eHeld = held;
  MarkEnded();
}

void CUpload::MarkEmpty(const std::string& text) {
  // The error is only recorded: send is false, so no error report goes out.
  RecordError(0, 0, ::ErrorCode::kEmptyFile, text, false);
  MarkEnded();
}

void CUpload::MarkEnded() {
  m_bUploadEnd = true;
  m_bMakeEnd = true;
  m_bFullHashDone = true;
  // Raised last, so that the wake comes when all four flags are set.
  Raise(m_bWorkersEnded);
}

void CUpload::Raise(std::atomic<bool>& flag) {
  flag = true;
  m_signal.Wake();
}

int64_t CUpload::ResultFileNo() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  return m_pUploadInfoResponse ? m_pUploadInfoResponse->nFileNo : m_nFileNo.load();
}

bool CUpload::HasEnded() const { return !m_bStarted || (ThreadsEnded() && m_bWorkersEnded); }

void CUpload::WaitForEnd() {
  m_signal.Wait([this] { return HasEnded(); });
}

// The values are stored even when the cut is refused; m_nTotalDatas is then 0.
bool CUpload::SetGeometry(uint64_t fileSize, int32_t chunkCount, int32_t raidCount, const std::string& path) {
  const UploadGeometry geometry = ComputeGeometry(fileSize, chunkCount, raidCount);
  m_strFilePath = path;
  m_nFileSize = fileSize;
  m_nChunkCount = chunkCount;
  m_nRaidCount = raidCount;
  m_nPieceSize = geometry.pieceSize;
  m_nChunkBytes = geometry.chunkBytes;
  m_nTotalDatas = geometry.totalDatas;
  return geometry.valid;
}

void CUpload::Log(const std::string& text) { m_log.Write(text); }

void CUpload::RecordError(int64_t serverNo, int64_t fileNo, ::ErrorCode code, const std::string& description,
                          bool send) {
  {
    std::lock_guard<std::mutex> guard(m_csError);
    m_errorRecord.SetError(serverNo, fileNo, code, description);
  }
  // Called outside the block above because SendJobError locks m_csError itself, and a std::mutex
  // cannot be locked twice by one thread.
  if (send) SendJobError();
}

void CUpload::SendJobError(bool* ok) {
  // The report is sent from a copy, so other threads can record errors while it is on its way.
  ErrorRecord copy;
  {
    std::lock_guard<std::mutex> guard(m_csError);
    copy = m_errorRecord;
  }
  const bool sent = SendErrorReport(copy, m_bSendErrorLog);
  if (ok != nullptr) *ok = sent;
}

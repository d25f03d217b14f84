/*
 * Holds the life of a download job and the small locked helpers its other steps share. The
 * constructor opens the log, Configure and SetDownloadData fill the job before its threads start,
 * and the destructor stops and joins everything before it frees what the threads use. State
 * changes are stored under m_csState and announced after the lock is released, by a post to
 * m_inbox that wakes waiters. The error record has its own lock, as do the pending workers and the
 * result report.
 */
#include "download/download.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "control/error_report.h"
#include "download/download_thread.h"
#include "platform/paths.h"
#include "platform/text_format.h"

CDownload::CDownload(const std::string& logFolder) {
  m_errorRecord.nPart = kErrorPartDownload;
  if (!logFolder.empty()) m_log.Open(vesk::platform::JoinPath(logFolder, "DownloadLog.txt"), false);
  m_log.Write("CDownload()");
}

CDownload::~CDownload() {
  Log("~Download:Start:%" PRId64, m_nFileNo.load());
  // Every thread of the job ends by itself once the stop or the finished mark is set; the library waits for
  // m_bFinished before it destroys a started job, and these joins make sure of the rest.
  m_bStop = true;
  // Posted after m_bStop is set, so a thread woken from the inbox or the pause gate finds the
  // mark; a thread left waiting would block JoinThreads.
  m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kJobChanged));
  m_pauseGate.Wake();
  JoinThreads();
  // Comes after the join because the job's threads work with these workers and the plan.
  ClearDownloadThreadData();
  Log("~Download:End");
  m_log.Close();
  // The member function ErrorCode hides the type of the same name, hence the leading colons. The
  // log is uploaded only for a failed job, and not when the disk space or the FAT32 limit was the
  // cause.
  const ::ErrorCode code = ErrorCode();
  if (m_bUseLogSave && m_nState == JobState::kFailed && code != ErrorCode::kDiskSpace &&
      code != ErrorCode::kFat32Limit)
    UploadFullLog(m_log, m_nFileNo);
  m_writer.Close();
  // Read without m_csState, since the job's threads have been joined by now.
  for (const std::string& path : m_tempFiles) vesk::platform::DeleteFile(path);
  m_tempFiles.clear();
}

void CDownload::Log(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = vesk::platform::FormatTextList(format, arguments);
  va_end(arguments);
  m_log.Write(text);
}

void CDownload::Configure(const DownloadJobSettings& settings) {
  m_workFolder.Open(settings.strWorkFolder, "download");
  m_strWorkFolder = m_workFolder.Path();
  m_bUseLogSave = settings.settings.bUseLogSave;
  m_bSendErrorLog = settings.settings.SendErrorLog;
  // A setting of 0 or less selects the default, here 2097152 bytes and below 5 for the check time;
  // it also keeps a negative value from turning into a huge unsigned one.
  m_nCheckSize = settings.settings.nCheckSize > 0 ? static_cast<uint64_t>(settings.settings.nCheckSize) : 2097152;
  m_nCheckTime = settings.settings.nCheckTime > 0 ? static_cast<uint64_t>(settings.settings.nCheckTime) : 5;
  m_bVerifyPieces = settings.bVerifyPieces;
  // Destroys the previous limiter, so this must run before any worker uses it.
  m_rateLimiter = std::make_unique<CRateLimiter>(settings.nMaxRate);
  m_writer.SetDiskRate(settings.nDiskRate);
}

void CDownload::SetDownloadData(std::unique_ptr<DownloadFileInfo> info) {
  if (!info) return;
  {
    // A pause of the host may look for the description at the same moment.
    std::lock_guard<std::mutex> guard(m_csState);
    m_pFileInfo = std::move(info);
  }
  m_plan.Build(*m_pFileInfo);
  // A negative size becomes 0; a plain cast would turn -1 into 18446744073709551615.
  m_nFileSize = m_pFileInfo->nSize > 0 ? static_cast<uint64_t>(m_pFileInfo->nSize) : 0;
  Log("SetDownloadData():%" PRId64, m_pFileInfo->nFileNo);
}

bool CDownload::RecordWriteFailure() {
  const int error = m_writer.WriteFailure();
  if (error == 0) return false;
  // Recorded before the log line, which reads the description back from the record.
  SetError(0, m_nFileNo, LocalWriteCode(error), m_strTargetPath + " Write Fail:" + std::strerror(error));
  Log("%s(%" PRId64 ")", ErrorDescription().c_str(), m_nFileNo.load());
  return true;
}

void CDownload::SetJobState(JobState state) {
  JobStateMove move;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    move = MoveJobState(state);
  }
  // Called after the guard's scope ends, because no other lock may be taken inside m_csState and
  // announcing writes the log and posts to the inbox.
  AnnounceJobState(move);
}

CDownload::JobStateMove CDownload::MoveJobState(JobState state) {
  // exchange returns the old state in the same step as it stores the new one, so the logged move
  // is the one that took place.
  return JobStateMove{m_nState.exchange(state), state};
}

void CDownload::AnnounceJobState(const JobStateMove& move) {
  if (move.from != move.to) Log("Job State:%d->%d", static_cast<int>(move.from), static_cast<int>(move.to));
  m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kJobChanged));
}

void CDownload::MarkFinished() {
  m_bFinished = true;
  m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kJobChanged));
}

// Closes a call opened by EnterHostCall. The decrement runs inside the inbox's own operation,
// since a separate Post after it could reach a job already freed.
void CDownload::LeaveHostCall() {
  // The host thread that frees the job waits for this count: the job is not touched after it is seen.
  m_inbox.ChangeAndWake([this] { --m_nHostUsers; });
}

bool CDownload::HasDescription() const {
  std::lock_guard<std::mutex> guard(m_csState);
  return m_pFileInfo != nullptr;
}

std::string CDownload::ErrorDescription() const {
  std::lock_guard<std::mutex> guard(m_csError);
  return m_errorRecord.strDescription;
}

void CDownload::SetError(int64_t serverNo, int64_t fileNo, ::ErrorCode code, const std::string& description) {
  std::lock_guard<std::mutex> guard(m_csError);
  m_errorRecord.SetError(serverNo, fileNo, code, description);
}

void CDownload::CopyError(const ErrorRecord& record) {
  std::lock_guard<std::mutex> guard(m_csError);
  // The copied record brings its own part number; the job's is put back so that the error stays
  // marked as the download part set in the constructor.
  const int32_t part = m_errorRecord.nPart;
  m_errorRecord = record;
  m_errorRecord.nPart = part;
}

void CDownload::SetErrorFileNo(int64_t fileNo) {
  std::lock_guard<std::mutex> guard(m_csError);
  m_errorRecord.nFileNo = fileNo;
}

void CDownload::SendError() {
  ErrorRecord copy;
  {
    std::lock_guard<std::mutex> guard(m_csError);
    // Copied so that the report goes out without holding m_csError, and other threads can record
    // or read errors meanwhile.
    copy = m_errorRecord;
  }
  SendErrorReport(copy, m_bSendErrorLog);
}

void CDownload::SendResult(DownloadResult result) {
  // Held for the whole report, unlike in SendError, because m_result is shared and reports must go
  // one at a time.
  std::lock_guard<std::mutex> guard(m_csResult);
  m_result.ResultReport(result, m_nFileNo, m_nLogNo, static_cast<int64_t>(m_nDakBytes.load()),
                        static_cast<int64_t>(m_nWemBytes.load()), static_cast<int64_t>(m_nZorBytes.load()));
}

void CDownload::EndWithState(JobState state) {
  // The state is stored before the end mark, so whoever sees the job finished reads its final
  // state.
  SetJobState(state);
  MarkFinished();
}

DownloadSlot* CDownload::ActiveAt(int32_t i) {
  std::lock_guard<std::mutex> guard(m_csState);
  if (i < 0 || static_cast<size_t>(i) >= m_active.size()) return nullptr;
  // The pointer is used after the lock is released. Growth of m_active does not move the slot,
  // which is allocated on its own, but ClearDownloadThreadData destroys it.
  return m_active[static_cast<size_t>(i)].get();
}

size_t CDownload::ActiveCount() {
  std::lock_guard<std::mutex> guard(m_csState);
  return m_active.size();
}

void CDownload::DecrementThreadCount() {
  std::lock_guard<std::mutex> guard(m_csState);
  // The count is unsigned, so a decrement at 0 would wrap to 4294967295.
  if (m_nThreadCount > 0) --m_nThreadCount;
}

bool CDownload::StartThread(std::thread& thread, void (CDownload::*body)(), const char* name) {
  try {
    // thread must not hold a running thread: assigning to a joinable std::thread terminates the
    // process.
    thread = std::thread(body, this);
    return true;
  } catch (const std::system_error&) {
    SetError(0, m_nFileNo, ErrorCode::kThreadCreate, std::string("쓰레드 생성 실패:") + name);
    Log("%s", ErrorDescription().c_str());
    return false;
  }
}

void CDownload::JoinThreads() {
  // joinable is false for a thread that was never started or has already been joined, so this
  // works after a partial start.
  for (std::thread* thread : {&m_schedulerThread, &m_sumThread, &m_plannerThread, &m_keepSessionThread})
    if (thread->joinable()) thread->join();
}

void CDownload::ClearDownloadThreadData() {
  std::vector<std::unique_ptr<DownloadSlot>> active;
  std::list<std::unique_ptr<CDownloadThread>> pending;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    // Workers are swapped out under the lock but destroyed after it is released: their destructors
    // join threads, and a worker waiting for the same lock could then never end.
    active.swap(m_active);
    m_sumJobs.clear();
  }
  {
    std::lock_guard<std::mutex> guard(m_csQueue);
    pending.swap(m_pending);
  }
  // Workers end their bodies (their destructor raises their stop switches and joins) before the plan goes.
  active.clear();
  pending.clear();
  m_plan.chunks.clear();
  m_pFileInfo.reset();
}

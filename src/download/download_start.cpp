// Download start: the request's checks, the start report, disk space and the FAT32 size limit, what is
// already on disk when resuming, the target file, the count of pieces to fetch and the job's threads; and the
// keep-session thread.
#include <cinttypes>
#include <string>
#include <vector>

#include "control/xml_parser.h"
#include "download/download.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/md5.h"
#include "platform/notice.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "platform/volume.h"
#include "transfer/transfer_clock.h"

namespace {

constexpr int64_t kAllOnes = -1;
constexpr uint64_t kFat32Limit = 4294967296ULL;
constexpr size_t kHashBlock = 1 << 20;

}  // namespace

bool CDownload::StartDownload(const std::string& folder, const std::string& fileName, bool resume) {
  Log("StartDownload:%s-Start", folder.c_str());
  m_bSumDone = true;
  if (!CheckRequest(folder, fileName)) return false;
  const std::string base = TakeRequest(folder, fileName);
  if (!CheckPlace(base)) return false;
  const int32_t first = CheckLocalFile(m_strTargetPath, resume);
  if (first < 0) return FailTargetOpen();
  if (static_cast<size_t>(first) == m_plan.chunks.size()) return EndAlreadyComplete();
  PrepareRun();
  if (CountPiecesToFetch() == 0) {
    EndWithState(JobState::kFailed);
    return false;
  }
  return StartJobThreads();
}

bool CDownload::CheckRequest(const std::string& folder, const std::string& fileName) {
  if (m_pFileInfo == nullptr) {
    EndWithState(JobState::kFailed);
    return false;
  }
  m_strFolder = folder;
  m_strFileName = fileName;
  const int64_t fileNo = m_pFileInfo->nFileNo;
  if (fileNo == 0) {
    Log("FileNo is NULL");
    EndWithState(JobState::kFailed);
    return false;
  }
  if (fileName.empty()) {
    Log("FileName is NULL:%" PRId64, fileNo);
    EndWithState(JobState::kFailed);
    return false;
  }
  // Without a folder the target would be a name at the file system's root.
  if (folder.empty()) {
    Log("Folder is NULL:%" PRId64, fileNo);
    EndWithState(JobState::kFailed);
    return false;
  }
  return true;
}

std::string CDownload::TakeRequest(const std::string& folder, const std::string& fileName) {
  const int64_t fileNo = m_pFileInfo->nFileNo;
  m_nFileNo = fileNo;
  {
    std::lock_guard<std::mutex> guard(m_csResult);
    m_nLogNo = m_result.StartReport(fileNo);
  }
  {
    std::lock_guard<std::mutex> guard(m_csState);
    m_nChunkCount = static_cast<uint32_t>(m_plan.chunks.size());
  }
  std::string base = folder;
  if (!base.empty() && vesk::platform::IsPathSeparator(base.back())) base.pop_back();
  m_strTargetPath = base + vesk::platform::kPathSeparator + fileName;
  Log("Download:%s:%" PRId64, fileName.c_str(), fileNo);
  return base;
}

bool CDownload::CheckPlace(const std::string& base) {
  const int64_t fileNo = m_nFileNo;
  // Checksum pieces are written only into a folder the job made and holds.
  if (!m_workFolder.IsHeld()) return FailStart(ErrorCode::kFileOpen, "Job Folder Fail:" + m_workFolder.Error());
  const uint64_t fileSize = m_pFileInfo->nSize > 0 ? static_cast<uint64_t>(m_pFileInfo->nSize) : 0;
  if (!CheckDiskSpace(vesk::platform::VolumeOfFolder(base), fileSize, fileSize)) {
    EndWithState(JobState::kFailed);
    SendResult(DownloadResult::kPaused);
    SetErrorFileNo(m_nFileNo);
    SendError();
    Log("%s(%" PRId64 ")", ErrorDescription().c_str(), fileNo);
    m_bSumDone = true;
    return false;
  }
  // The chunks hold the whole file and nothing beyond it, or nothing is fetched (nor taken as complete).
  const PlanCoverage coverage = CoverageOf(m_plan);
  if (m_pFileInfo->nSize < 0 || coverage.nListed > fileSize || (coverage.bKnown && coverage.nData != fileSize)) {
    return FailStart(ErrorCode::kPiecesMissing,
                     vesk::platform::FormatText("잘못된 조각 목록:size %" PRIu64 "/%" PRId64, coverage.nData,
                                                m_pFileInfo->nSize));
  }
  return true;
}

bool CDownload::FailTargetOpen() {
  const int64_t fileNo = m_nFileNo;
  SetError(0, fileNo, ErrorCode::kFileOpen, m_strTargetPath + " Open Fail");
  Log("%s(%" PRId64 "):%s", ErrorDescription().c_str(), fileNo, m_writer.GetLastError().c_str());
  EndWithState(JobState::kFailed);
  SendResult(DownloadResult::kFailed);
  SendError();
  SetErrorFileNo(fileNo);
  m_bSumDone = true;
  return false;
}

bool CDownload::EndAlreadyComplete() {
  Log("이미 존재하는 파일입니다.");
  // A longer local file keeps only the file's data.
  uint64_t dataSize = 0;
  for (const auto& chunk : m_plan.chunks) dataSize += chunk->DataSize();
  if (m_writer.Size() > static_cast<int64_t>(dataSize)) m_writer.Truncate(dataSize);
  m_writer.Close();
  m_bSumDone = true;
  EndWithState(JobState::kComplete);
  return true;
}

void CDownload::PrepareRun() {
  m_nRunLimit = 4;
  Log("down lmt : %d", static_cast<int>(m_nRunLimit.load()));
  m_policy.SetRunLimit(m_nRunLimit);
  JobStateMove move;
  {
    // A pause the host raised while the job was starting stands: the job starts paused, its workers wait.
    std::lock_guard<std::mutex> guard(m_csState);
    move = MoveJobState(m_bPausedFlag ? JobState::kPaused : JobState::kDownloading);
  }
  AnnounceJobState(move);
  m_speedClock.Start(0);
  m_avgClock.Start(1);
}

uint32_t CDownload::CountPiecesToFetch() {
  uint32_t total = 0;
  for (size_t c = m_nFirstCountChunk; c < m_plan.chunks.size(); ++c) {
    const size_t listed = m_plan.chunks[c]->ListedCount();
    total += static_cast<uint32_t>(listed <= 1 ? listed : listed - 1);
  }
  m_nTotalCount = total;
  Log("Total Data Count:%u", total);
  m_nCompleteCount = 0;
  return total;
}

bool CDownload::StartJobThreads() {
  m_nChecksumCount = 0;
  m_bAllDone = false;
  m_bSchedulerDone = false;
  m_bStop = false;
  if (!StartThread(m_schedulerThread, &CDownload::Download_New, "Download_New")) {
    m_bSumDone = true;
    EndWithState(JobState::kFailed);
    return false;
  }
  // The scheduler runs: a thread that cannot be started fails the job, and the scheduler's final
  // arrangement ends it (the reconstruction mark stays set while no reconstruction thread runs).
  // The reconstruction mark is cleared before its thread starts, so a scheduler that ends at once still
  // waits for that thread.
  m_bSumDone = false;
  const bool sumStarted = StartThread(m_sumThread, &CDownload::SumWithCheckSum, "SumWithCheckSum");
  if (!sumStarted) {
    m_bSumDone = true;
    m_inbox.Wake();
  }
  if (!sumStarted || !StartThread(m_plannerThread, &CDownload::PlanChunks, "PlanChunks")) {
    m_bStop = true;
    SetJobState(JobState::kFailed);
    return true;
  }
  StartThread(m_keepSessionThread, &CDownload::KeepSession, "KeepSession");
  return true;
}

bool CDownload::OpenTargetFile(const std::string& path) {
  m_nDownloaded = 0;
  return m_writer.Open(path);
}

bool CDownload::VerifyChunk(const ChunkPlan& chunk, uint64_t offset) {
  if (!m_bVerifyPieces) return true;
  if (!chunk.bHashValid) return false;
  CMD5Context context;
  std::vector<char> buffer(kHashBlock);
  uint64_t cursor = offset;
  uint64_t left = chunk.DataSize();
  while (left > 0) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
    if (!m_writer.Read(buffer.data(), cursor, want)) return false;
    CMD5::MD5Update(context, buffer.data(), want);
    cursor += want;
    left -= want;
  }
  return CMD5::MD5Final(context) == chunk.sHash;
}

bool CDownload::FailStart(::ErrorCode code, const std::string& description) {
  SetError(0, m_nFileNo, code, description);
  Log("%s(%" PRId64 ")", ErrorDescription().c_str(), m_nFileNo.load());
  EndWithState(JobState::kFailed);
  SendResult(DownloadResult::kFailed);
  SendError();
  m_bSumDone = true;
  return false;
}

int32_t CDownload::CheckLocalFile(const std::string& path, bool resume) {
  m_bResume = resume;
  const int64_t length = vesk::platform::FileSize(path);
  if (!resume || length < 0) return OpenTargetFile(path) ? 0 : -1;
  if (!OpenTargetFile(path)) return -1;
  m_nSkipSize = 0;
  const uint64_t localLength = static_cast<uint64_t>(length);
  const size_t count = m_plan.chunks.size();
  size_t firstToFetch = count;
  uint64_t total = 0;
  for (size_t c = 0; c < count; ++c) {
    ChunkPlan& chunk = *m_plan.chunks[c];
    const uint64_t data = chunk.DataSize();
    const uint64_t start = total;
    total += data;
    if (total > localLength) {
      firstToFetch = c;
      m_nSkipSize = start;
      break;
    }
    // The length says the chunk is there; its data must also be right (a job that was killed leaves pieces
    // written out of order, so a long file can still have holes).
    if (!VerifyChunk(chunk, start)) {
      Log("CheckLocalFile():CData(%zu) hash fail", c);
      firstToFetch = c;
      m_nSkipSize = start;
      break;
    }
    chunk.bComplete = true;
    chunk.nCompletedPieces = 6;
    if (total == localLength) {
      Log("CheckLocalFile():Complete CData:%zu:%zu:same size", c + 1, c);
      firstToFetch = c + 1;
      m_nSkipSize = total;
      break;
    }
    Log("CheckLocalFile():Complete CData:%d:%zu", 0, c);
    m_nSkipSize = total;
  }
  m_plan.nCompletedData = m_nSkipSize.load();
  Log("File Seek Size: %" PRIu64 ":%zu", m_nSkipSize.load(), firstToFetch);
  {
    std::lock_guard<std::mutex> guard(m_csState);
    m_nFirstCountChunk = static_cast<uint32_t>(firstToFetch);
    m_nFirstPlanChunk = static_cast<uint32_t>(firstToFetch);
  }
  m_nPlanOffset = m_nSkipSize.load();
  return static_cast<int32_t>(firstToFetch);
}

bool CDownload::CheckDiskSpace(const std::string& drive, uint64_t sizeForLimit, uint64_t sizeForSpace) {
  uint64_t freeBytes = 0;
  // A volume that cannot be queried is not refused here: a write that fails later reports itself.
  if (!vesk::platform::VolumeFreeBytes(drive, freeBytes)) return sizeForLimit <= kFat32Limit || CheckFat32(drive);
  const double wanted = static_cast<double>(sizeForSpace) * 1.1;
  const uint64_t needed = wanted >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(wanted);
  if (needed >= freeBytes) {
    char text[512];
    std::snprintf(text, sizeof text, "%s 디스크 공간이 부족합니다.(%" PRId64 ")", drive.c_str(),
                  static_cast<int64_t>(freeBytes));
    SetError(0, kAllOnes, ErrorCode::kDiskSpace, text);
    return false;
  }
  if (sizeForLimit > kFat32Limit) return CheckFat32(drive);
  return true;
}

bool CDownload::CheckFat32(const std::string& drive) {
  std::string root = drive;
  if (root.empty() || !vesk::platform::IsPathSeparator(root.back())) root += vesk::platform::kPathSeparator;
  std::string name;
  if (!vesk::platform::VolumeFileSystemName(root, name)) return true;
  if (name != "FAT32") return true;
  SetError(0, kAllOnes, ErrorCode::kFat32Limit, "FAT32 파일시스템");
  vesk::platform::ShowNotice(
      root + "드라이브의(FAT32)에는 1개 파일의 용량이 4GB 초과되는 파일은 저장할 수 없습니다.",
      "Corvane 다운로드 안내");
  return false;
}

void CDownload::KeepSession() {
  CTransferClock clock;
  clock.Start(1);
  int64_t last = 0;
  const auto ended = [this] { return m_bFinished || m_bStop; };
  while (!ended()) {
    const int64_t elapsed = clock.ElapsedSeconds();
    const int64_t period = m_nKeepSessionSeconds;
    if (elapsed - last > period) {
      vesk::platform::HttpRequest request;
      request.url = CXmlParser::BaseUrl() + "/sub/keep_session.php";
      request.agent = "Vesk";
      request.receiveTimeoutMs = 10000;
      request.abortCheck = [this] { return m_bFinished || m_bStop; };  // a slow reply never holds the job's end
      // The reply is never read: the exchange is ended at its first byte.
      vesk::platform::HttpPerform(request, [](const char*, size_t) { return false; });
      last = elapsed;
    }
    // The next ping is due once more than the period has passed since this one (in whole seconds of the
    // clock); the job's end or stop wakes the wait before that.
    const int64_t due = last + period + 1 - clock.ElapsedSeconds();
    m_inbox.WaitUntil(DownloadInbox::Clock::now() + std::chrono::seconds(std::max<int64_t>(due, 1)), ended);
  }
}

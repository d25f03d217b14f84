// Reassembly: the rebuild of a lost data piece from its chunk's checksum piece and the other data pieces in
// the target file, the trimming of a resumed file to its complete chunks, and the final arrangement that
// stops the workers, waits for the rebuilds, reports the result and sets the job's end state.
#include <algorithm>
#include <cinttypes>
#include <limits>
#include <vector>

#include "download/download.h"
#include "download/download_thread.h"
#include "download/piece_xor.h"
#include "platform/md5.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace {
// Bytes of another data piece read back and folded into the parity at a time.
constexpr uint64_t kRebuildBlock = 1 << 20;
}  // namespace

bool CDownload::RebuiltDataMatches(const ChunkPlan& chunk, const PiecePlan* piece, const unsigned char* data,
                                   size_t length) {
  if (!m_bVerifyPieces) return true;
  // A listed piece is named by its content: the rebuilt bytes, still in memory, must give its hash. A piece
  // the description did not list (a placeholder) has no hash of its own; the chunk's hash then checks the
  // chunk as a whole, read back from the file.
  if (piece != nullptr && piece->Usable())
    return CMD5::GetBufferString(data, length) == piece->sHash;
  return !chunk.bHashValid || VerifyChunk(chunk, chunk.nFileOffset);
}

void CDownload::SumWithCheckSum() {
  // m_bSumDone was cleared by the start, before this thread was made.
  int32_t done = 0;
  int32_t failed = 0;
  while (!m_bSchedulerDone) {
    // Whatever may make a record ready (a completed piece, a new record, the end or stop marks) wakes the
    // inbox after it happened; a walk then starts from what the generation says is new.
    const uint64_t seen = m_inbox.Generation();
    RebuildReadyPieces(done, failed);
    size_t records = 0;
    {
      std::lock_guard<std::mutex> guard(m_csState);
      records = m_sumJobs.size();
    }
    if ((m_bAllDone && static_cast<size_t>(done + failed) == records) || m_bStop) {
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
      break;
    }
    m_inbox.WaitForChange(seen, DownloadInbox::Clock::now() + std::chrono::seconds(1));
  }
  EndReconstruction(done, failed);
}

void CDownload::RebuildReadyPieces(int32_t& done, int32_t& failed) {
  for (size_t r = 0;; ++r) {
    CheckSumJob* job = nullptr;
    RebuildTarget target;
    {
      std::lock_guard<std::mutex> guard(m_csState);
      if (r >= m_sumJobs.size()) break;
      job = m_sumJobs[r].get();
      target = job->target;
    }
    if (job->bDone || job->nOrder != 0 || job->nChunkIndex >= m_plan.chunks.size()) continue;
    const ChunkPlan& chunk = *m_plan.chunks[job->nChunkIndex];
    if (chunk.nCompletedPieces + 1 < chunk.pieces.size()) continue;
    if (!RebuildPiece(job, target)) {
      ++failed;
      std::lock_guard<std::mutex> guard(m_csState);
      m_bSchedulerDone = true;
      break;
    }
    job->bDone = true;
    ++done;
    Log("Sum  Count:%d/%u", done, m_nTotalCount.load());
  }
}

void CDownload::EndReconstruction(int32_t done, int32_t failed) {
  {
    std::lock_guard<std::mutex> guard(m_csState);
    m_sumJobs.clear();
  }
  if (static_cast<uint32_t>(done) != m_nChecksumCount) {
    Log("SumWithCheckSum  Fail Last: %d/%u", done, m_nChecksumCount.load());
    m_bStop = true;
    JobStateMove move;
    {
      std::lock_guard<std::mutex> guard(m_csState);
      if (m_nState != JobState::kPaused) move = MoveJobState(JobState::kFailed);
    }
    AnnounceJobState(move);
  }
  if (failed >= 1) {
    m_bStop = true;
    SetJobState(JobState::kFailed);
  }
  m_bSumDone = true;
  // The scheduler sees a stop raised here, the final arrangement the end of this thread.
  m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kJobChanged));
}

bool CDownload::RebuildPiece(CheckSumJob* job, const RebuildTarget& target) {
  if (job->nChunkIndex >= m_plan.chunks.size()) return false;
  ChunkPlan& chunk = *m_plan.chunks[job->nChunkIndex];
  const PiecePlan* checksum = chunk.ChecksumPiece();
  if (checksum == nullptr) return false;
  const std::string path = vesk::platform::JoinPath(m_strWorkFolder, checksum->FileName());
  std::vector<unsigned char> parity;
  if (!ReadChecksumPiece(*job, path, checksum->nSize, parity)) return false;
  const uint64_t checksumSize = checksum->nSize;
  MissingPiece missing;
  if (!FoldOtherPieces(*job, chunk, target.nOrder, parity, missing)) return false;
  if (missing.nSize > checksumSize) return false;
  m_plan.nCompletedData += missing.nSize;
  m_nDownloaded += missing.nSize > missing.nReceived ? missing.nSize - missing.nReceived : 0;
  if (!WriteRebuiltPiece(*job, chunk, target.nWorker, parity)) return false;
  chunk.bComplete = true;
  // The checksum piece has served its purpose: deleted now, its pages never reach the disk beside the
  // target file's. One that cannot be deleted now is tried again when the job is destroyed.
  if (!vesk::platform::DeleteFile(path)) {
    std::lock_guard<std::mutex> guard(m_csState);
    m_tempFiles.push_back(path);
  }
  Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Write:%" PRIu64, job->nWorkerIndex, job->path.c_str(),
      job->nFileOffset, missing.nSize);
  return true;
}

bool CDownload::ReadChecksumPiece(const CheckSumJob& job, const std::string& path, uint64_t checksumSize,
                                  std::vector<unsigned char>& parity) {
  if (checksumSize > std::numeric_limits<uint32_t>::max()) {
    Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Write:%d:checksum read fail:%u/%" PRIu64 ":%u", job.nWorkerIndex,
        job.path.c_str(), job.nFileOffset, 0, 0u, checksumSize, 0u);
    return false;
  }
  parity.assign(static_cast<size_t>(checksumSize), 0);
  vesk::platform::File file;
  if (!file.Open(path, vesk::platform::File::Mode::kRead)) {
    Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Write:0:open fail(%s)", job.nWorkerIndex, job.path.c_str(),
        job.nFileOffset, path.c_str());
    return false;
  }
  const int64_t got = file.ReadAt(parity.data(), parity.size(), 0);
  if (got != static_cast<int64_t>(checksumSize)) {
    Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Write:%d:checksum read fail:%u/%" PRIu64 ":%u", job.nWorkerIndex,
        job.path.c_str(), job.nFileOffset, 0, static_cast<unsigned>(got < 0 ? 0 : got), checksumSize,
        static_cast<unsigned>(file.LastError()));
    return false;
  }
  return true;
}

bool CDownload::FoldOtherPieces(const CheckSumJob& job, const ChunkPlan& chunk, int32_t missingOrder,
                                std::vector<unsigned char>& parity, MissingPiece& missing) {
  const uint64_t checksumSize = parity.size();
  uint64_t cursor = chunk.nFileOffset;
  // The other data pieces are read back a block at a time: each read holds the writer's lock only briefly, so
  // the transfers of other chunks go on meanwhile.
  std::vector<unsigned char> block(static_cast<size_t>(std::min<uint64_t>(checksumSize, kRebuildBlock)));
  for (const auto& entry : chunk.pieces) {
    if (entry->nOrder == 0) continue;
    if (entry->nOrder == missingOrder) {
      missing.nSize = entry->nSize;
      missing.nReceived = entry->nReceived;
      cursor += entry->nSize;
      continue;
    }
    // A data piece longer than the checksum piece cannot belong to this chunk's parity.
    if (entry->nSize > checksumSize) {
      Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Read:%" PRIu64 ":data read size", job.nWorkerIndex,
          entry->FileName().c_str(), cursor, entry->nSize);
      return false;
    }
    for (uint64_t done = 0; done < entry->nSize;) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(block.size(), entry->nSize - done));
      if (!m_writer.Read(block.data(), cursor + done, want)) {
        Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Read:%" PRIu64 ":data read size", job.nWorkerIndex,
            entry->FileName().c_str(), cursor, entry->nSize);
        return false;
      }
      vesk::download::XorInto(parity.data() + done, block.data(), want);
      done += want;
    }
    cursor += entry->nSize;
  }
  return true;
}

bool CDownload::WriteRebuiltPiece(const CheckSumJob& job, const ChunkPlan& chunk, int32_t workerIndex,
                                  const std::vector<unsigned char>& rebuilt) {
  const uint64_t checksumSize = rebuilt.size();
  DownloadSlot* targetSlot = ActiveAt(workerIndex);
  if (targetSlot == nullptr) return false;
  targetSlot->handled = true;
  const CDownloadThread* target = targetSlot->worker.get();
  const uint64_t length = target->PieceSize();
  if (length > checksumSize || !m_writer.Write(rebuilt.data(), target->FileOffset(), static_cast<uint32_t>(length))) {
    Log("SumWithCheckSum:%d:(%s)-Seek:%" PRIu64 ", Write:%" PRIu64 ":Write Fail(%s)", workerIndex,
        job.path.c_str(), target->FileOffset(), length, m_writer.GetLastError().c_str());
    return false;
  }
  if (!RebuiltDataMatches(chunk, target->Piece(), rebuilt.data(), static_cast<size_t>(length))) {
    const bool ownHash = target->HasPiece() && target->Piece()->Usable();
    SetError(0, m_nFileNo, ErrorCode::kPieceMerge,
             "Data 통합 실패:" +
                 (ownHash ? "piece " + target->PieceFileName() + " of chunk " + std::to_string(job.nChunkIndex) +
                                " does not match its hash"
                          : "chunk " + std::to_string(job.nChunkIndex) + " does not match its hash " + chunk.sHash));
    Log("%s", ErrorDescription().c_str());
    return false;
  }
  return true;
}

void CDownload::calcCompleteCData() {
  if (!m_bResume) return;
  uint64_t total = 0;
  for (size_t c = 0; c < m_plan.chunks.size(); ++c) {
    const ChunkPlan& chunk = *m_plan.chunks[c];
    if (chunk.nCompletedPieces + 1 < chunk.pieces.size()) {
      Log("calcCompleteCData():CData(%zu) Fail:%" PRIu64, c, total);
      break;
    }
    const ChunkMarks& marks = m_policy.Marks(static_cast<uint32_t>(c));
    if (marks.bRecoveryStarted && !chunk.bComplete) {
      if (!marks.bChecksumReplaced) {
        Log("calcCompleteCData():CData(%zu) Fail:%" PRIu64, c, total);
        break;
      }
      Log("calcCompleteCData():CData(%zu) ch fail other redownload:%" PRIu64, c, total);
    }
    total += chunk.DataSize();
    Log("calcCompleteCData():CData(%zu) Complete:%" PRIu64, c, total);
  }
  m_writer.Close();
  vesk::platform::File file;
  if (file.Open(m_strTargetPath, vesk::platform::File::Mode::kReadWrite)) {
    file.Truncate(total);
    file.Close();
  }
  Log("calcCompleteCData():File.SetLength(%" PRIu64 ")", total);
}

void CDownload::ArrangeDownload() {
  m_bFinished = false;
  Log("ArrangeDownload()-Start");
  StopAndJoinWorkers();
  Log("ArrangeDownload()-Data Arrange");
  if (!m_bAllDone) m_bAllDone = true;
  m_inbox.Wake();  // the reconstruction thread looks at the mark
  while (!m_bSumDone)
    m_inbox.WaitUntil(DownloadInbox::Clock::now() + std::chrono::seconds(1), [this] { return m_bSumDone.load(); });
  calcCompleteCData();
  SendEndResult();
  m_writer.Close();
  Log("ArrangeDownload()-End");
  MarkFinished();
  Log("DAK Download Size:%" PRIu64, m_nDakBytes.load());
  Log("WEM Download Size:%" PRIu64, m_nWemBytes.load());
  Log("ZOR Download Size:%" PRIu64, m_nZorBytes.load());
}

void CDownload::StopAndJoinWorkers() {
  std::vector<CDownloadThread*> workers;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    for (const auto& slot : m_active) workers.push_back(slot->worker.get());
  }
  for (CDownloadThread* worker : workers) {
    worker->SetPauseSwitches(true, true);
    if (worker->HttpMode()) worker->SetHttpStop(true);
    if (worker->IsFtpLoggedIn()) worker->SetFtpStop(true);
  }
  // Each worker's waits are bounded and its transfers see the stop switches; a body posts its end. The
  // switches are raised again at each wake-up for a transfer that cleared its stop while starting over.
  for (CDownloadThread* worker : workers) {
    while (worker->State() == DownloadWorkerState::kTransferring) {
      worker->SetFtpStop(true);
      if (worker->HttpMode()) worker->SetHttpStop(true);
      m_inbox.WaitUntil(DownloadInbox::Clock::now() + std::chrono::milliseconds(100),
                        [worker] { return worker->State() != DownloadWorkerState::kTransferring; });
    }
    worker->Join();
  }
}

void CDownload::SendEndResult() {
  const JobState state = m_nState;
  if (state == JobState::kFailed) {
    if (!IsLocalFailure(ErrorCode())) RecordWriteFailure();  // a failed write is the truer reason
    const ::ErrorCode code = ErrorCode();
    SendResult(code == ErrorCode::kDiskSpace || code == ErrorCode::kFat32Limit ? DownloadResult::kPaused
                                                                                 : DownloadResult::kFailed);
    SetJobState(JobState::kFailed);
  } else if (m_bStop) {
    SendResult(DownloadResult::kPaused);
    SetJobState(JobState::kPaused);
  } else {
    TrimToData();
    SendResult(DownloadResult::kCompleted);
    SetJobState(JobState::kComplete);
    std::lock_guard<std::mutex> guard(m_csError);
    m_errorRecord.nServerNo = -1;
    m_errorRecord.nFileNo = -1;
    m_errorRecord.ClearCode();
  }
}

void CDownload::TrimToData() {
  // A complete file holds exactly the data of its chunks, whatever was on disk before.
  uint64_t dataSize = 0;
  for (const auto& chunk : m_plan.chunks) dataSize += chunk->DataSize();
  if (m_writer.IsOpen()) {
    m_writer.Truncate(dataSize);
  } else {
    vesk::platform::File file;
    if (file.Open(m_strTargetPath, vesk::platform::File::Mode::kReadWrite)) file.Truncate(dataSize);
  }
}

// Size, speed and time accounting: what a job has received (in total, per server type, per piece and per
// chunk), when a transferring piece gives its running slot back, when a chunk's later transfers get the
// slow check, completed pieces taken in, and the getter values.
#include <cinttypes>
#include <cstdio>

#include "download/download.h"
#include "download/download_thread.h"
#include "platform/paths.h"

namespace {

// A compact byte-size text ("512 bytes", "1.50 KB", "3.20 MB", ...).
std::string ByteSizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

int ServerTypeIndex(const std::string& type) {
  if (type == "dak") return 0;
  if (type == "wem") return 1;
  if (type == "zor") return 2;
  return -1;
}

void CDownload::AddTypeBytes(const std::string& type, uint64_t bytes) {
  switch (ServerTypeIndex(type)) {
    case 0:
      m_nDakBytes += bytes;
      break;
    case 1:
      m_nWemBytes += bytes;
      break;
    case 2:
      m_nZorBytes += bytes;
      break;
    default:
      break;
  }
}

void CDownload::AccountProgress(CDownloadThread* worker, bool withType) {
  const uint64_t growth = worker->TakeProgress();
  if (growth == 0) return;
  if (!worker->IsChecksumWorker()) m_nDownloaded += growth;
  if (withType) AddTypeBytes(worker->ServerType(), growth);
}

void CDownload::CheckSize(int32_t i, CDownloadThread* worker) {
  AccountProgress(worker, true);
  if (!m_bNoLimit && !worker->m_bHalfCounted && worker->HasPiece()) {
    const double half = 0.5 * static_cast<double>(worker->m_pPiece->nSize);
    if (static_cast<double>(worker->ReceivedForHalf()) >= half) {
      worker->m_bHalfCounted = true;
      ReleaseSlot(worker);
    }
  }
  ChunkPlan* chunk = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    if (worker->m_nChunkIndex < m_plan.chunks.size()) chunk = m_plan.chunks[worker->m_nChunkIndex].get();
  }
  if (chunk == nullptr || chunk->bNoChecksum) return;
  if (chunk->nMeasurements < 5 && !worker->m_bMeasured) {
    const uint64_t base = worker->SlowBase();
    if (base == 0) return;
    chunk->nMeasuredBytes += base;
    ++chunk->nMeasurements;
    Log("CheckSize(%d):R:%d/C:%d:%" PRIu64 ":%s", i, chunk->nOrder, worker->PieceOrder(), base,
        worker->PieceFileName().c_str());
    Log("CData CheckSize(%d):%" PRIu64, chunk->nOrder, chunk->nMeasuredBytes);
  }
  if (chunk->nMeasurements >= 5 && chunk->nMeasuredBytes > 4 * m_nCheckSize && worker->IsFtpLoggedIn()) {
    worker->SetFtpSlowArmed(true);
    worker->m_bMeasured = false;
  }
}

void CDownload::Speed(int32_t i, CDownloadThread* worker) {
  if (worker->m_nState != DownloadWorkerState::kComplete || worker->m_bHandled) return;
  worker->Join();
  ReleaseSlot(worker);
  ++m_nCompleteCount;
  ChunkPlan& chunk = *m_plan.chunks[worker->m_nChunkIndex];
  ++chunk.nCompletedPieces;
  const bool checksum = worker->IsChecksumWorker();
  const uint64_t size = worker->PieceSize();  // marks the worker handled
  if (!checksum) m_plan.nCompletedData += size;
  AccountProgress(worker, true);
  DecrementThreadCount();
  Log("%s Complete:%d:%u:%s(%" PRIu64 "):%u", checksum ? "Checksum" : "Data", i, worker->m_nChunkIndex,
      worker->PieceFileName().c_str(), size, m_nCompleteCount.load());
  const std::string speed = ByteSizeText(worker->SlowBase());
  if (!checksum) {
    Log("Speed:%d:%u:%s-%" PRIu64 ":%" PRIu64 "+%" PRIu64, i, worker->m_nChunkIndex, speed.c_str(),
        m_nDownloaded.load(), worker->m_nFileOffset, worker->ReceivedNow());
  } else {
    Log("Speed:%d:%u:%s-%" PRIu64, i, worker->m_nChunkIndex, speed.c_str(), m_nDownloaded.load());
    auto job = std::make_unique<CheckSumJob>();
    job->path = vesk::platform::JoinPath(m_strWorkFolder, worker->PieceFileName());
    job->nFileOffset = worker->m_nFileOffset;
    job->nSize = size;
    job->nOrder = worker->PieceOrder();
    job->nChunkIndex = worker->m_nChunkIndex;
    job->nWorkerIndex = i;
    std::lock_guard<std::mutex> guard(m_csState);
    m_sumJobs.push_back(std::move(job));
  }
  // The piece is complete for good: its transfer clients (and their buffers) are no longer needed.
  worker->Release();
  // The chunk may now be ready for its rebuild.
  m_inbox.Wake();
}

int64_t CDownload::CurrentSpeed() {
  const uint64_t downloaded = m_nDownloaded.load();
  const uint64_t skip = m_nSkipSize.load();
  return m_speedClock.Rate(downloaded > skip ? downloaded - skip : 0);
}

int64_t CDownload::AverageSpeed() { return m_avgClock.Rate(m_nDownloaded.load()); }

int64_t CDownload::DownloadTime() {
  if (m_nState == JobState::kDownloading) {
    const int64_t seconds = m_avgClock.ElapsedSeconds();
    m_nElapsed = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  }
  return static_cast<int64_t>(m_nElapsed.load());
}

int64_t CDownload::SizeForServerType(int type) {
  if (type < 0 || type > 2) return 0;
  const uint64_t count = type == 0 ? m_nDakBytes.load() : type == 1 ? m_nWemBytes.load() : m_nZorBytes.load();
  const uint64_t reported = m_nTypeBytesReported[type].exchange(count);
  return count >= reported ? static_cast<int64_t>(count - reported) : 0;
}

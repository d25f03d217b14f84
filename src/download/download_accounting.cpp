// Size, speed and time accounting: what a job has received (in total, per server type, per piece and per
// chunk), the facts of a transferring piece the policy decides by (its slot given back at half, the slow
// check of a chunk's later transfers) and their execution, completed pieces taken in, and the getter values.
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

ProgressFacts CDownload::ProgressFactsOf(int32_t i, CDownloadThread* worker) {
  ProgressFacts facts;
  facts.nPosition = i;
  facts.nChunk = worker->m_nChunkIndex;
  facts.bHasPiece = worker->HasPiece();
  facts.nPieceSize = facts.bHasPiece ? worker->m_pPiece->nSize : 0;
  facts.nReceived = worker->ReceivedForHalf();
  facts.bHalfCounted = worker->m_bHalfCounted;
  facts.nCheckSize = m_nCheckSize;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    if (facts.nChunk < m_plan.chunks.size()) {
      facts.bChunkKnown = true;
      facts.bChunkNoChecksum = m_plan.chunks[facts.nChunk]->bNoChecksum;
    }
  }
  facts.bMeasured = worker->m_bMeasured;
  // Reading the slow base marks the worker measured: read only while the chunk takes measurements.
  if (facts.bChunkKnown && !facts.bChunkNoChecksum && !facts.bMeasured && m_policy.WantsSlowBase(facts.nChunk))
    facts.nSlowBase = worker->SlowBase();
  facts.bFtpLoggedIn = worker->IsFtpLoggedIn();
  return facts;
}

void CDownload::CheckSize(int32_t i, CDownloadThread* worker) {
  AccountProgress(worker, true);
  const ProgressFacts facts = ProgressFactsOf(i, worker);
  for (const DownloadAction& action : m_policy.OnProgress(facts)) {
    switch (action.kind) {
      case ActionKind::kReleaseSlot:
        worker->m_bHalfCounted = true;
        ReleaseSlot(worker);
        break;
      case ActionKind::kTakeMeasurement: {
        const ChunkPlan& chunk = *m_plan.chunks[facts.nChunk];
        Log("CheckSize(%d):R:%d/C:%d:%" PRIu64 ":%s", i, chunk.nOrder, worker->PieceOrder(), facts.nSlowBase,
            worker->PieceFileName().c_str());
        Log("CData CheckSize(%d):%" PRIu64, chunk.nOrder, m_policy.Marks(facts.nChunk).nMeasuredBytes);
        break;
      }
      case ActionKind::kArmSlowCheck:
        worker->SetFtpSlowArmed(true);
        worker->m_bMeasured = false;
        break;
      default:
        break;
    }
  }
}

void CDownload::Speed(int32_t i, CDownloadThread* worker) {
  if (worker->m_nState != DownloadWorkerState::kComplete || worker->m_bHandled) return;
  worker->Join();
  for (const DownloadAction& action : m_policy.OnComplete(i))
    if (action.kind == ActionKind::kReleaseSlot) ReleaseSlot(worker);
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
    // The reconstruction thread takes the rebuild's target from the record, under the state lock.
    job->target = m_policy.Marks(worker->m_nChunkIndex).rebuild;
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

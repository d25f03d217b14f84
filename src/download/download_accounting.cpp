// Size, speed and time accounting: what a job has received (in total, per server type, per piece and per
// chunk), the facts of a transferring piece the policy decides by (its slot given back at half, the slow
// check of a chunk's later transfers) and their execution, completed pieces taken in, and the getter values.
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "download/download.h"
#include "download/download_thread.h"
#include "platform/paths.h"

namespace {

// A compact byte-size text ("512 bytes", "1.50 KB", "3.20 MB", ...).
std::string ByteSizeText(uint64_t bytes) {
  // The table starts at KB because smaller counts return before it is used, so index 0 stands for
  // a value already divided once.
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The bound on unit keeps the index inside the table, so sizes past the last unit stay in TB.
  // For 3355443 bytes the value goes 3276.80, then 3.20 with unit 1, giving "3.20 MB".
  while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

// The match is exact and case-sensitive. These indexes must agree with the numbers
// SizeForServerType takes, and -1 marks an unknown type.
int ServerTypeIndex(const std::string& type) {
  if (type == "dak") return 0;
  if (type == "wem") return 1;
  if (type == "zor") return 2;
  return -1;
}

// Bytes of an unknown type go to no type counter, though AccountProgress may still have added them
// to the total.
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

// The worker reports a running count, so only its growth past slot.reportedBytes is added: a mark
// of 1000 and a count of 1500 add 500. A count below the mark adds nothing and leaves the mark
// alone, so bytes fetched again are not counted twice.
void CDownload::AccountProgress(DownloadSlot& slot, bool withType) {
  const CDownloadThread* worker = slot.worker.get();
  const std::optional<uint64_t> count = slot.worker->NoteReceived();
  if (!count || *count < slot.reportedBytes) return;
  const uint64_t growth = *count - slot.reportedBytes;
  slot.reportedBytes = *count;
  if (growth == 0) return;
  // Checksum pieces stay out of the job total but still count toward their server type.
  if (!worker->IsChecksumWorker()) m_nDownloaded += growth;
  if (withType) AddTypeBytes(worker->ServerType(), growth);
}

// The caller passes the attempt number in because the worker raises it on its own thread. The
// facts and the later measuredAttempt mark then refer to the same attempt.
ProgressFacts CDownload::ProgressFactsOf(int32_t i, const DownloadSlot& slot, uint32_t attempt) {
  const CDownloadThread* worker = slot.worker.get();
  ProgressFacts facts;
  facts.nPosition = i;
  facts.nChunk = worker->ChunkIndex();
  facts.bHasPiece = worker->HasPiece();
  facts.nPieceSize = worker->PieceSize();
  facts.nReceived = worker->ReceivedForHalf();
  facts.bHalfCounted = slot.halfCounted;
  facts.nCheckSize = m_nCheckSize;
  {
    // The lock covers only the look at the plan and is released before the policy is asked
    // anything.
    std::lock_guard<std::mutex> guard(m_csState);
    if (facts.nChunk < m_plan.chunks.size()) {
      facts.bChunkKnown = true;
      facts.bChunkNoChecksum = m_plan.chunks[facts.nChunk]->bNoChecksum;
    }
  }
  // The running attempt's slow base counts once among the chunk's first measurements.
  facts.bMeasured = slot.measuredAttempt == attempt;
  if (facts.bChunkKnown && !facts.bChunkNoChecksum && !facts.bMeasured && m_policy.WantsSlowBase(facts.nChunk))
    facts.nSlowBase = worker->SlowBase();
  facts.bFtpLoggedIn = worker->IsFtpLoggedIn();
  return facts;
}

void CDownload::CheckSize(int32_t i, DownloadSlot& slot) {
  CDownloadThread* worker = slot.worker.get();
  AccountProgress(slot, true);
  const uint32_t attempt = worker->Attempt();
  const ProgressFacts facts = ProgressFactsOf(i, slot, attempt);
  for (const DownloadAction& action : m_policy.OnProgress(facts)) {
    switch (action.kind) {
      case ActionKind::kReleaseSlot:
        // Half the piece is there.
        slot.halfCounted = true;
        // halfCounted is already set here, so the next facts tell the policy that this slot was
        // given back.
        ReleaseSlot(slot);
        break;
      case ActionKind::kTakeMeasurement: {
        // Marking the attempt stops a second measurement of it; a later attempt has a new number
        // and can be measured again.
        slot.measuredAttempt = attempt;
        const ChunkPlan& chunk = *m_plan.chunks[facts.nChunk];
        Log("CheckSize(%d):R:%d/C:%d:%" PRIu64 ":%s", i, chunk.nOrder, worker->PieceOrder(), facts.nSlowBase,
            worker->PieceFileName().c_str());
        Log("CData CheckSize(%d):%" PRIu64, chunk.nOrder, m_policy.Marks(facts.nChunk).nMeasuredBytes);
        break;
      }
      case ActionKind::kArmSlowCheck:
        worker->SetFtpSlowArmed(true);
        // Clearing the mark lets the running attempt be measured again if the policy still wants a
        // slow base for the chunk.
        slot.measuredAttempt = DownloadSlot::kNoAttempt;
        break;
      default:
        break;
    }
  }
}

// Takes in a completed piece once: slot.handled turns away later calls, so the counters below are
// not raised twice for it.
void CDownload::Speed(int32_t i, DownloadSlot& slot) {
  CDownloadThread* worker = slot.worker.get();
  if (worker->State() != DownloadWorkerState::kComplete || slot.handled) return;
  // Joining first means the worker's thread has ended before its results are read.
  worker->Join();
  for (const DownloadAction& action : m_policy.OnComplete(i))
    if (action.kind == ActionKind::kReleaseSlot) ReleaseSlot(slot);
  ++m_nCompleteCount;
  ChunkPlan& chunk = *m_plan.chunks[worker->ChunkIndex()];
  ++chunk.nCompletedPieces;
  const bool checksum = worker->IsChecksumWorker();
  const uint64_t size = worker->PieceSize();
  slot.handled = true;
  if (!checksum) m_plan.nCompletedData += size;
  // Picks up bytes that arrived since the last CheckSize, before the log lines below print the
  // total.
  AccountProgress(slot, true);
  DecrementThreadCount();
  Log("%s Complete:%d:%u:%s(%" PRIu64 "):%u", checksum ? "Checksum" : "Data", i, worker->ChunkIndex(),
      worker->PieceFileName().c_str(), size, m_nCompleteCount.load());
  const std::string speed = ByteSizeText(worker->SlowBase());
  if (!checksum) {
    Log("Speed:%d:%u:%s-%" PRIu64 ":%" PRIu64 "+%" PRIu64, i, worker->ChunkIndex(), speed.c_str(),
        m_nDownloaded.load(), worker->FileOffset(), worker->ReceivedNow());
  } else {
    Log("Speed:%d:%u:%s-%" PRIu64, i, worker->ChunkIndex(), speed.c_str(), m_nDownloaded.load());
    // The job copies what it needs from the worker, which is released further down.
    auto job = std::make_unique<CheckSumJob>();
    job->path = vesk::platform::JoinPath(m_strWorkFolder, worker->PieceFileName());
    job->nFileOffset = worker->FileOffset();
    job->nSize = size;
    job->nOrder = worker->PieceOrder();
    job->nChunkIndex = worker->ChunkIndex();
    job->nWorkerIndex = i;
    // The reconstruction thread takes the rebuild's target from the record, under the state lock.
    job->target = m_policy.Marks(worker->ChunkIndex()).rebuild;
    // The guard ends with this block, so the lock is no longer held when the worker is released
    // and the inbox is woken.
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
  // The two counters are unsigned, so a skip larger than the total is turned into 0 instead of
  // wrapping to a huge number.
  return m_speedClock.Rate(downloaded > skip ? downloaded - skip : 0);
}

int64_t CDownload::AverageSpeed() { return m_avgClock.Rate(m_nDownloaded.load()); }

// The elapsed time is refreshed only while the job is downloading; in other states the last stored
// value is returned.
int64_t CDownload::DownloadTime() {
  if (m_nState == JobState::kDownloading) {
    const int64_t seconds = m_avgClock.ElapsedSeconds();
    m_nElapsed = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  }
  return static_cast<int64_t>(m_nElapsed.load());
}

// Returns the growth since the previous call for that type, not a total. If the counter reads
// 1000, then 1500, then 1500, the calls return 1000, 500 and 0, so a second reader would take part
// of the first one's bytes.
int64_t CDownload::SizeForServerType(int type) {
  if (type < 0 || type > 2) return 0;
  const uint64_t count = type == 0 ? m_nDakBytes.load() : type == 1 ? m_nWemBytes.load() : m_nZorBytes.load();
  // The exchange stores the new mark and fetches the old one in a single step, so two callers
  // cannot both start from the same mark.
  const uint64_t reported = m_nTypeBytesReported[type].exchange(count);
  return count >= reported ? static_cast<int64_t>(count - reported) : 0;
}

// The piece planner: checks each chunk still to fetch against the expected geometry, supplies a placeholder
// for one missing piece, fixes every data piece's offset in the target file and makes one worker per data
// piece for the scheduler.
#include <algorithm>
#include <cinttypes>

#include "download/download.h"
#include "download/download_thread.h"

void CDownload::PlanChunks() {
  const size_t count = m_plan.chunks.size();
  for (size_t c = m_nFirstPlanChunk; c < count; ++c) {
    if (m_bStop) return;
    ChunkPlan& chunk = *m_plan.chunks[c];
    if (chunk.bPlanned) continue;
    chunk.bPlanned = true;
    chunk.nFileOffset = m_nPlanOffset;

    const ChunkLayout layout = LayOutChunk(chunk);
    if (layout.verdict != ChunkLayout::Verdict::kOk) {
      const bool missing = layout.verdict == ChunkLayout::Verdict::kTooManyMissing;
      char text[256];
      if (missing) {
        std::snprintf(text, sizeof text, "2개 이상의 파일이 없음");
      } else {
        std::snprintf(text, sizeof text, "잘못된 조각 목록:chunk %zu(%d)", c, chunk.nOrder);
      }
      // The scheduler ends the job: the planner only hands its failure over.
      {
        std::lock_guard<std::mutex> guard(m_csQueue);
        m_strPlanFailure = text;
      }
      m_bPlanFailed = true;
      m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kJobChanged));
      return;
    }
    CompletePieceList(chunk, layout);
    if (!QueueChunkWorkers(c, chunk)) return;
  }
}

ChunkLayout CDownload::LayOutChunk(const ChunkPlan& chunk) const {
  std::vector<int32_t> orders;
  std::vector<uint64_t> sizes;
  for (const auto& piece : chunk.pieces) {
    orders.push_back(piece->nOrder);
    sizes.push_back(piece->nSize);
  }
  ChunkLayout layout = InspectChunk(orders, sizes, chunk.nSize);
  // The chunk's data must also fit the file: offsets never pass the file's size (nor wrap around).
  if (layout.verdict == ChunkLayout::Verdict::kOk) {
    uint64_t data = 0;
    for (size_t j = 0; j < orders.size(); ++j)
      if (orders[j] != 0) data += sizes[j];
    if (layout.nMissing == 1 && layout.nMissingOrder > 0) data += layout.nMissingSize;
    const uint64_t offset = m_nPlanOffset;
    if (data > m_nFileSize || offset > m_nFileSize - data) layout.verdict = ChunkLayout::Verdict::kBadList;
  }
  return layout;
}

void CDownload::CompletePieceList(ChunkPlan& chunk, const ChunkLayout& layout) {
  chunk.bNoChecksum = layout.bNoChecksum;
  const bool oneMissing = layout.nMissing == 1;
  if (oneMissing) {
    auto placeholder = std::make_unique<PiecePlan>();
    placeholder->bPlaceholder = true;
    placeholder->nOrder = layout.nMissingOrder;
    placeholder->nSize = layout.nMissingSize;
    {
      std::lock_guard<std::mutex> guard(placeholder->csLock);
      placeholder->bUnavailable = true;
    }
    chunk.pieces.push_back(std::move(placeholder));
    // The start counted a chunk as its listed pieces less one; with a piece missing it yields one completion
    // more (its placeholder's). A single listed piece was counted as one and yields one.
    if (chunk.ListedCount() >= 2) ++m_nTotalCount;
  }
  std::stable_sort(chunk.pieces.begin(), chunk.pieces.end(),
                   [](const std::unique_ptr<PiecePlan>& a, const std::unique_ptr<PiecePlan>& b) {
                     return a->nOrder < b->nOrder;
                   });
}

bool CDownload::QueueChunkWorkers(size_t c, ChunkPlan& chunk) {
  for (size_t j = 0; j < chunk.pieces.size(); ++j) {
    if (m_bStop) return false;
    PiecePlan* piece = chunk.pieces[j].get();
    if (piece->nOrder == 0) continue;
    std::unique_ptr<CDownloadThread> worker = PlanPieceWorker(c, j, piece);
    {
      std::lock_guard<std::mutex> guard(m_csQueue);
      m_pending.push_back(std::move(worker));
    }
    m_inbox.Post(DownloadEvent::Of(DownloadEventKind::kPlannerAppended));
  }
  return true;
}

std::unique_ptr<CDownloadThread> CDownload::PlanPieceWorker(size_t c, size_t j, PiecePlan* piece) {
  auto worker = MakeWorker(static_cast<uint32_t>(c), static_cast<uint32_t>(j), m_nPlanOffset);
  m_nPlanOffset += piece->nSize;
  if (piece->bPlaceholder) {
    worker->BornFailed(0, ErrorCode::kFtpDownload, "레이드 없음", ErrorKind::kMissingPiece);
  } else if (!piece->bHashValid) {
    // A piece whose hash is unusable never names a file: it is lost like a missing piece.
    {
      std::lock_guard<std::mutex> guard(piece->csLock);
      piece->bUnavailable = true;
    }
    char text[128];
    std::snprintf(text, sizeof text, "해쉬 없음:%" PRId64 ":%d", piece->nRaidNo, piece->nOrder);
    worker->BornFailed(piece->nRaidNo, ErrorCode::kNoHash, text);
  }
  return worker;
}

void CDownload::EndOnPlanFailure() {
  if (!m_bPlanFailed.exchange(false)) return;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(m_csQueue);
    text = m_strPlanFailure;
  }
  JobStateMove move;
  {
    std::lock_guard<std::mutex> guard(m_csState);
    move = MoveJobState(JobState::kFailed);
    m_bSchedulerDone = true;
  }
  AnnounceJobState(move);
  SetStop();
  SetError(0, 0, ErrorCode::kPiecesMissing, text);
  SetErrorFileNo(m_nFileNo);
  ReportFailure(true);
  Log("%s", text.c_str());
}

// The scheduler's side of its workers: a worker made for a planned piece, and its restarts, which clear the
// scheduler's marks of the end it had taken in.
#include "download/download.h"
#include "download/download_slot.h"
#include "download/download_thread.h"

std::unique_ptr<CDownloadThread> CDownload::MakeWorker(uint32_t chunkIndex, uint32_t pieceIndex,
                                                        uint64_t fileOffset) {
  WorkerAssignment assignment;
  assignment.nChunkIndex = chunkIndex;
  assignment.nPieceIndex = pieceIndex;
  const ChunkPlan& chunk = *m_plan.chunks[chunkIndex];
  if (pieceIndex < chunk.pieces.size()) assignment.pPiece = chunk.pieces[pieceIndex].get();
  assignment.nFileOffset = fileOffset;
  assignment.pFileWriter = &m_writer;
  assignment.params = MakeWorkerParams();
  return std::make_unique<CDownloadThread>(assignment);
}

bool CDownload::RestartOnNextServer(DownloadSlot& slot) {
  const bool http = m_policy.UseHttp();
  if (!slot.worker->HasNextServer(http)) return false;
  slot.handled = false;
  return slot.worker->NextServer(http);
}

bool CDownload::RestartOverHttp(DownloadSlot& slot) {
  slot.handled = false;
  return slot.worker->RestartOverHttp();
}

void CDownload::Redownload(DownloadSlot& slot) {
  slot.worker->ResetForRedownload();
  slot.handled = false;
  slot.halfCounted = false;
  slot.redownloaded = true;
}

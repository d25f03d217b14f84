/*
 * Forwards writes to the attached target, or to the base class while none is attached.
 */
#include "download/piece_writer.h"

void CPieceWriter::Attach(CFileWriter* target, uint64_t pieceOffset, Progress progress) {
  m_pTarget = target;
  m_nPieceOffset = pieceOffset;
  m_progress = std::move(progress);
}

bool CPieceWriter::Write(const void* data, uint64_t offset, uint32_t length) {
  if (m_pTarget == nullptr) return CFileWriter::Write(data, offset, length);
  if (!m_pTarget->Write(data, offset, length)) return false;
  // With a piece offset of 1000, a write of 200 bytes at 1100 reports 300. A range ending before
  // the offset is not reported, as the unsigned subtraction would wrap.
  if (m_progress && offset + length > m_nPieceOffset) m_progress(offset + length - m_nPieceOffset);
  return true;
}

// A piece's view of the job's target file, handed to the piece's transfer: every write goes to the target
// file, and the worker hears of the position the piece has reached after each one (to tell the scheduler
// when the piece is half there, without the scheduler asking).
#pragma once

#include <cstdint>
#include <functional>

#include "transfer/file_writer.h"

class CPieceWriter final : public CFileWriter {
 public:
  // Called after every successful write with the end of the written range, relative to the piece's offset.
  using Progress = std::function<void(uint64_t position)>;

  // Writes go to target; offsets are those of the target file. Set before the transfer starts.
  void Attach(CFileWriter* target, uint64_t pieceOffset, Progress progress);
  bool Write(const void* data, uint64_t offset, uint32_t length) override;

 private:
  CFileWriter* m_pTarget = nullptr;
  uint64_t m_nPieceOffset = 0;
  Progress m_progress;
};

// When half of a piece is there: the one rule the download scheduler, the piece workers and the FTP
// transfer share. A worker gives its running slot back at half its piece, tells the scheduler so once, and a
// shared-file transfer past half of its piece finishes however slow it has become.
#pragma once

#include <cstdint>

// True once received bytes make at least half of a piece of pieceSize bytes (an odd size rounds up: 3 of 5).
constexpr bool IsHalfReceived(uint64_t received, uint64_t pieceSize) {
  return received >= pieceSize || received >= pieceSize - received;
}

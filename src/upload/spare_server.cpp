#include "upload/spare_server.h"

int32_t SpareServerIndex(int32_t primary, int32_t chunkFirst, int32_t chunkPieces, int32_t serverCount) {
  if (serverCount < 2 || primary < 0 || primary >= serverCount) return -1;
  if (chunkPieces >= 0 && chunkFirst >= 0 && serverCount > chunkPieces) {
    // Round robin: the chunk's pieces went to chunkFirst .. chunkFirst + chunkPieces - 1 (mod count).
    return static_cast<int32_t>((static_cast<int64_t>(chunkFirst) + chunkPieces) % serverCount);
  }
  return (primary + 1) % serverCount;
}

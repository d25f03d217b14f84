#include "download/piece_xor.h"

#include <cstdint>
#include <cstring>

namespace vesk::download {

namespace {
// Words taken per step: four 64-bit words, which the compiler turns into vector operations where it can.
constexpr size_t kWordsPerStep = 4;
constexpr size_t kStep = kWordsPerStep * sizeof(uint64_t);
}  // namespace

void XorInto(unsigned char* into, const unsigned char* from, size_t length) {
  size_t j = 0;
  // memcpy keeps the loads and stores legal at any alignment; compilers make them plain moves.
  for (; j + kStep <= length; j += kStep) {
    uint64_t a[kWordsPerStep];
    uint64_t b[kWordsPerStep];
    std::memcpy(a, into + j, kStep);
    std::memcpy(b, from + j, kStep);
    for (size_t w = 0; w < kWordsPerStep; ++w) a[w] ^= b[w];
    std::memcpy(into + j, a, kStep);
  }
  for (; j + sizeof(uint64_t) <= length; j += sizeof(uint64_t)) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, into + j, sizeof a);
    std::memcpy(&b, from + j, sizeof b);
    a ^= b;
    std::memcpy(into + j, &a, sizeof a);
  }
  for (; j < length; ++j) into[j] ^= from[j];
}

}  // namespace vesk::download

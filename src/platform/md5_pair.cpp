#include "platform/md5_pair.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk::platform {
namespace {

static_assert(std::endian::native == std::endian::little, "the block words are read in the machine's order");

constexpr uint32_t kInitial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// The four auxiliary functions of the rounds, in forms that need one operation less.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step of a round for each of the two sums (suffix 1 and 2): a = b + ((a + f(b, c, d) + X[k] + t) <<< s).
#define VESK_MD5_STEP2(f, a, b, c, d, k, s, t)                       \
  a##1 = b##1 + std::rotl(a##1 + f(b##1, c##1, d##1) + x1[k] + (t), s); \
  a##2 = b##2 + std::rotl(a##2 + f(b##2, c##2, d##2) + x2[k] + (t), s)

// The 64 steps: the message word, the shift and the constant of each (RFC 1321, section 3.4).
#define VESK_MD5_ROUNDS(STEP)                                                                      \
  STEP(F, a, b, c, d, 0, 7, 0xd76aa478u); STEP(F, d, a, b, c, 1, 12, 0xe8c7b756u);                  \
  STEP(F, c, d, a, b, 2, 17, 0x242070dbu); STEP(F, b, c, d, a, 3, 22, 0xc1bdceeeu);                 \
  STEP(F, a, b, c, d, 4, 7, 0xf57c0fafu); STEP(F, d, a, b, c, 5, 12, 0x4787c62au);                  \
  STEP(F, c, d, a, b, 6, 17, 0xa8304613u); STEP(F, b, c, d, a, 7, 22, 0xfd469501u);                 \
  STEP(F, a, b, c, d, 8, 7, 0x698098d8u); STEP(F, d, a, b, c, 9, 12, 0x8b44f7afu);                  \
  STEP(F, c, d, a, b, 10, 17, 0xffff5bb1u); STEP(F, b, c, d, a, 11, 22, 0x895cd7beu);               \
  STEP(F, a, b, c, d, 12, 7, 0x6b901122u); STEP(F, d, a, b, c, 13, 12, 0xfd987193u);                \
  STEP(F, c, d, a, b, 14, 17, 0xa679438eu); STEP(F, b, c, d, a, 15, 22, 0x49b40821u);               \
  STEP(G, a, b, c, d, 1, 5, 0xf61e2562u); STEP(G, d, a, b, c, 6, 9, 0xc040b340u);                   \
  STEP(G, c, d, a, b, 11, 14, 0x265e5a51u); STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aau);                \
  STEP(G, a, b, c, d, 5, 5, 0xd62f105du); STEP(G, d, a, b, c, 10, 9, 0x02441453u);                  \
  STEP(G, c, d, a, b, 15, 14, 0xd8a1e681u); STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8u);                \
  STEP(G, a, b, c, d, 9, 5, 0x21e1cde6u); STEP(G, d, a, b, c, 14, 9, 0xc33707d6u);                  \
  STEP(G, c, d, a, b, 3, 14, 0xf4d50d87u); STEP(G, b, c, d, a, 8, 20, 0x455a14edu);                 \
  STEP(G, a, b, c, d, 13, 5, 0xa9e3e905u); STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8u);                  \
  STEP(G, c, d, a, b, 7, 14, 0x676f02d9u); STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8au);                \
  STEP(H, a, b, c, d, 5, 4, 0xfffa3942u); STEP(H, d, a, b, c, 8, 11, 0x8771f681u);                  \
  STEP(H, c, d, a, b, 11, 16, 0x6d9d6122u); STEP(H, b, c, d, a, 14, 23, 0xfde5380cu);               \
  STEP(H, a, b, c, d, 1, 4, 0xa4beea44u); STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9u);                  \
  STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60u); STEP(H, b, c, d, a, 10, 23, 0xbebfbc70u);                \
  STEP(H, a, b, c, d, 13, 4, 0x289b7ec6u); STEP(H, d, a, b, c, 0, 11, 0xeaa127fau);                 \
  STEP(H, c, d, a, b, 3, 16, 0xd4ef3085u); STEP(H, b, c, d, a, 6, 23, 0x04881d05u);                 \
  STEP(H, a, b, c, d, 9, 4, 0xd9d4d039u); STEP(H, d, a, b, c, 12, 11, 0xe6db99e5u);                 \
  STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8u); STEP(H, b, c, d, a, 2, 23, 0xc4ac5665u);                \
  STEP(I, a, b, c, d, 0, 6, 0xf4292244u); STEP(I, d, a, b, c, 7, 10, 0x432aff97u);                  \
  STEP(I, c, d, a, b, 14, 15, 0xab9423a7u); STEP(I, b, c, d, a, 5, 21, 0xfc93a039u);                \
  STEP(I, a, b, c, d, 12, 6, 0x655b59c3u); STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92u);                 \
  STEP(I, c, d, a, b, 10, 15, 0xffeff47du); STEP(I, b, c, d, a, 1, 21, 0x85845dd1u);                \
  STEP(I, a, b, c, d, 8, 6, 0x6fa87e4fu); STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0u);                 \
  STEP(I, c, d, a, b, 6, 15, 0xa3014314u); STEP(I, b, c, d, a, 13, 21, 0x4e0811a1u);                \
  STEP(I, a, b, c, d, 4, 6, 0xf7537e82u); STEP(I, d, a, b, c, 11, 10, 0xbd3af235u);                 \
  STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bbu); STEP(I, b, c, d, a, 9, 21, 0xeb86d391u)

// Applies one 64-byte block to each of two states, the two computations interleaved.
void CompressTwo(uint32_t* s1, const unsigned char* block1, uint32_t* s2, const unsigned char* block2) {
  uint32_t x1[16], x2[16];
  std::memcpy(x1, block1, sizeof(x1));
  std::memcpy(x2, block2, sizeof(x2));
  uint32_t a1 = s1[0], b1 = s1[1], c1 = s1[2], d1 = s1[3];
  uint32_t a2 = s2[0], b2 = s2[1], c2 = s2[2], d2 = s2[3];
  VESK_MD5_ROUNDS(VESK_MD5_STEP2);
  s1[0] += a1, s1[1] += b1, s1[2] += c1, s1[3] += d1;
  s2[0] += a2, s2[1] += b2, s2[2] += c2, s2[3] += d2;
}

#define VESK_MD5_STEP1(f, a, b, c, d, k, s, t) a##1 = b##1 + std::rotl(a##1 + f(b##1, c##1, d##1) + x1[k] + (t), s)

// Applies one 64-byte block to one state.
void CompressOne(uint32_t* s1, const unsigned char* block1) {
  uint32_t x1[16];
  std::memcpy(x1, block1, sizeof(x1));
  uint32_t a1 = s1[0], b1 = s1[1], c1 = s1[2], d1 = s1[3];
  VESK_MD5_ROUNDS(VESK_MD5_STEP1);
  s1[0] += a1, s1[1] += b1, s1[2] += c1, s1[3] += d1;
}

#undef VESK_MD5_ROUNDS
#undef VESK_MD5_STEP1
#undef VESK_MD5_STEP2

void Reset(CMD5Pair::Sum& sum) {
  std::memcpy(sum.state, kInitial, sizeof(sum.state));
  sum.length = 0;
  sum.pendingLength = 0;
}

// Where a sum's blocks lie in bytes fed to it: first its pending block, filled up from the bytes' start
// (complete or not), then whole blocks from `body` on, then a tail left pending.
struct Layout {
  size_t head = 0;        // bytes that go into the pending block
  bool headFull = false;  // the pending block is complete with them
  bool partial = false;   // the pending block stays incomplete: every byte went into it
  size_t blocks = 0;      // whole blocks from offset `head`
};

Layout Plan(const CMD5Pair::Sum& sum, size_t length) {
  Layout layout;
  if (sum.pendingLength > 0) {
    layout.head = std::min(length, sizeof(sum.pending) - sum.pendingLength);
    layout.headFull = sum.pendingLength + layout.head == sizeof(sum.pending);
    layout.partial = !layout.headFull;
    if (layout.partial) return layout;
  }
  layout.blocks = (length - layout.head) / 64;
  return layout;
}

void TakeHead(CMD5Pair::Sum& sum, const unsigned char* bytes, const Layout& layout) {
  std::memcpy(sum.pending + sum.pendingLength, bytes, layout.head);
  sum.pendingLength += layout.head;
}

void KeepTail(CMD5Pair::Sum& sum, const unsigned char* bytes, size_t length, const Layout& layout) {
  if (layout.partial) return;
  const size_t used = layout.head + layout.blocks * 64;
  sum.pendingLength = length - used;
  std::memcpy(sum.pending, bytes + used, sum.pendingLength);
}

void FeedOne(CMD5Pair::Sum& sum, const unsigned char* bytes, size_t length) {
  const Layout layout = Plan(sum, length);
  TakeHead(sum, bytes, layout);
  if (layout.headFull) CompressOne(sum.state, sum.pending);
  for (size_t i = 0; i < layout.blocks; ++i) CompressOne(sum.state, bytes + layout.head + i * 64);
  KeepTail(sum, bytes, length, layout);
  sum.length += length;
}

std::string Digest(CMD5Pair::Sum sum) {
  // Padding: one 1 bit, zeros up to 56 bytes in the last block, then the length in bits (little-endian).
  const uint64_t bits = sum.length * 8;
  unsigned char tail[72] = {0x80};
  const size_t pad = sum.pendingLength < 56 ? 56 - sum.pendingLength : 120 - sum.pendingLength;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
  FeedOne(sum, tail, pad + 8);
  static const char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) {
      const unsigned byte = (sum.state[w] >> (8 * i)) & 0xffu;
      hex[static_cast<size_t>(w * 8 + i * 2)] = kHex[byte >> 4];
      hex[static_cast<size_t>(w * 8 + i * 2 + 1)] = kHex[byte & 0xfu];
    }
  }
  return hex;
}

}  // namespace

CMD5Pair::CMD5Pair() {
  Reset(m_first);
  Reset(m_second);
}

void CMD5Pair::Feed(const void* bytes, size_t length) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  const Layout first = Plan(m_first, length);
  const Layout second = Plan(m_second, length);
  TakeHead(m_first, data, first);
  TakeHead(m_second, data, second);
  if (first.headFull && second.headFull) {
    CompressTwo(m_first.state, m_first.pending, m_second.state, m_second.pending);
  } else if (first.headFull) {
    CompressOne(m_first.state, m_first.pending);
  } else if (second.headFull) {
    CompressOne(m_second.state, m_second.pending);
  }
  // The two sums' blocks start at different offsets when their pending blocks differed; they are taken in
  // pairs as far as both reach, the last one of the longer run alone.
  const size_t both = std::min(first.blocks, second.blocks);
  for (size_t i = 0; i < both; ++i) {
    CompressTwo(m_first.state, data + first.head + i * 64, m_second.state, data + second.head + i * 64);
  }
  for (size_t i = both; i < first.blocks; ++i) CompressOne(m_first.state, data + first.head + i * 64);
  for (size_t i = both; i < second.blocks; ++i) CompressOne(m_second.state, data + second.head + i * 64);
  KeepTail(m_first, data, length, first);
  KeepTail(m_second, data, length, second);
  m_first.length += length;
  m_second.length += length;
}

void CMD5Pair::FeedSecond(const void* bytes, size_t length) {
  FeedOne(m_second, static_cast<const unsigned char*>(bytes), length);
}

std::string CMD5Pair::TakeFirst() {
  std::string hex = Digest(m_first);
  Reset(m_first);
  return hex;
}

std::string CMD5Pair::PeekSecond() const { return Digest(m_second); }

std::string CMD5Pair::TakeSecond() {
  std::string hex = Digest(m_second);
  Reset(m_second);
  return hex;
}

}  // namespace vesk::platform

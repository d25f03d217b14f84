// Two MD5 sums (RFC 1321) of the same bytes, computed side by side: the hash of a piece and the hash of the
// chunk it belongs to, which an upload's data maker takes over the same bytes at the same time. The rounds
// of one sum wait on one another; computed interleaved with the other sum's, they fill each other's gaps,
// so one pass that advances both costs far less than two passes of one sum each. The second sum may also be
// fed alone (bytes that belong to the chunk but to no piece hashed with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::platform {

class CMD5Pair {
 public:
  CMD5Pair();

  // Adds the bytes to both sums.
  void Feed(const void* bytes, size_t length);
  // Adds the bytes to the second sum alone.
  void FeedSecond(const void* bytes, size_t length);
  // The first sum's digest (32 lowercase hex digits); the first sum starts afresh.
  std::string TakeFirst();
  // The second sum's digest so far; the second sum goes on.
  std::string PeekSecond() const;
  // The second sum's digest; the second sum starts afresh.
  std::string TakeSecond();

  // One state of an MD5 sum: the four words, the bytes taken, and the start of a block not yet complete.
  struct Sum {
    uint32_t state[4];
    uint64_t length;
    unsigned char pending[64];
    size_t pendingLength;
  };

 private:
  Sum m_first;
  Sum m_second;
};

}  // namespace vesk::platform

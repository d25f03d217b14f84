// The spare server of a piece where the servers are too few for a spare of their own.
#include <gtest/gtest.h>

#include "upload/spare_server.h"

namespace {

// Table rows give a primary server, the chunk's first server and piece count, and the server
// count, and the test checks which server index comes back as the spare. With more servers than
// pieces the spare is the one left out, such as (6 + 6) % 7 = 5; otherwise it follows the primary,
// wrapping to 0.
struct SpareCase {
  const char* what;
  int32_t primary, chunkFirst, chunkPieces, servers;
  int32_t spare;
};

TEST(SpareServer, IsAnotherServerAndOneWithoutAPieceOfTheChunkWhenThereIsOne) {
  const SpareCase cases[] = {
      {"six pieces on six servers: the next one", 2, 0, 6, 6, 3},
      {"the last server's spare wraps round", 5, 0, 6, 6, 0},
      {"three servers, six pieces", 1, 0, 6, 3, 2},
      {"seven servers: the one the chunk left out", 2, 0, 6, 7, 6},
      {"seven servers, a chunk that began at 6", 0, 6, 6, 7, 5},
      {"two servers", 1, 1, 6, 2, 0},
      {"one server: no spare", 0, 0, 6, 1, -1},
      {"no servers", 0, 0, 6, 0, -1},
      {"a primary outside the list", 6, 0, 6, 6, -1},
  };
  for (const SpareCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t spare = SpareServerIndex(c.primary, c.chunkFirst, c.chunkPieces, c.servers);
    EXPECT_EQ(spare, c.spare);
    // Minus one means no spare exists, so only a real index is compared with the primary.
    if (spare >= 0) {
      EXPECT_NE(spare, c.primary);
    }
  }
}

}  // namespace

// Which queued piece a free worker takes: the first nearby piece whose server has a parked connection,
// else the first piece.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "upload/next_item.h"

namespace {

struct NextCase {
  const char* what;
  std::string servers;  // the first server of each queued piece, in queue order, one letter each
  std::string parked;   // servers with a parked connection
  size_t next;
};

TEST(NextItem, TakesTheFirstNearbyPieceWithAParkedConnectionElseTheFirst) {
  const NextCase cases[] = {
      {"empty queue", "", "a", 0},
      {"nothing parked: the first", "abcdef", "", 0},
      {"the first piece's server is parked", "abcdef", "ab", 0},
      {"a later piece's server is parked", "abcdef", "d", 3},
      {"the first of several matches", "abcdefd", "fd", 3},
      {"parked only beyond the look-ahead: the first", "abcdefg", "g", 0},
      {"the last piece within the look-ahead", "abcdefg", "f", 5},
      {"a parked server with no queued piece", "abc", "z", 0},
  };
  static_assert(kParkedLookahead == 6, "the cases assume a look-ahead of six pieces");
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<std::unique_ptr<UploadData>> queue;
    for (char server : c.servers) {
      auto item = std::make_unique<UploadData>();
      ServerInfo info;
      info.sIp = std::string(1, server);
      item->servers.push_back(info);
      queue.push_back(std::move(item));
    }
    const std::set<char> parked(c.parked.begin(), c.parked.end());
    EXPECT_EQ(NextItemPosition(queue, [&](const ServerInfo& s) { return parked.count(s.sIp[0]) > 0; }), c.next);
  }
}

}  // namespace

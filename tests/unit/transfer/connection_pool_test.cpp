// The pool of logged-in connections between pieces: which parked connection a worker gets, and which one
// makes room for a fresh connection.
#include <gtest/gtest.h>

#include <memory>

#include "transfer/connection_pool.h"

namespace {

TEST(ConnectionPool, TakesTheLatestForTheSameServerAndClosesTheOldestForRoom) {
  const ConnectionKey a{"10.0.0.1", 21, "u"};
  const ConnectionKey otherPort{"10.0.0.1", 2121, "u"};
  const ConnectionKey otherUser{"10.0.0.1", 21, "v"};
  CConnectionPool pool;
  auto make = [] { return std::make_unique<CFtpClient>(); };
  std::unique_ptr<CFtpClient> oldest = make(), older = make(), latest = make();
  CFtpClient* const olderSeen = older.get();
  CFtpClient* const latestSeen = latest.get();
  pool.Park(a, std::move(oldest));
  pool.Park(otherPort, make());
  pool.Park(a, std::move(older));
  pool.Park(a, std::move(latest));
  pool.Park(a, nullptr);  // nothing to keep
  EXPECT_EQ(pool.Parked(), 4u);

  // Only the same address, port and user match; the most recently parked one comes first.
  EXPECT_EQ(pool.Take(otherUser), nullptr);
  EXPECT_EQ(pool.Take(a).get(), latestSeen);
  // Room for a fresh connection: the one parked longest goes (a's first), then the other port's.
  EXPECT_TRUE(pool.CloseOldest());
  EXPECT_EQ(pool.Parked(), 2u);
  EXPECT_TRUE(pool.CloseOldest());
  EXPECT_EQ(pool.Take(otherPort), nullptr);
  EXPECT_EQ(pool.Take(a).get(), olderSeen);
  EXPECT_EQ(pool.Take(a), nullptr);
  EXPECT_FALSE(pool.CloseOldest());

  pool.Park(a, make());
  pool.Park(otherUser, make());
  pool.Clear();
  EXPECT_EQ(pool.Parked(), 0u);
}

// A pool bounded per server keeps the latest connection of each server and closes the one it replaces;
// other servers' connections stay.
TEST(ConnectionPool, BoundPerServerKeepsTheLatestOfEachServer) {
  const ConnectionKey a{"10.0.0.1", 21, "u"};
  const ConnectionKey b{"10.0.0.2", 21, "u"};
  CConnectionPool pool(1);
  auto make = [] { return std::make_unique<CFtpClient>(); };
  std::unique_ptr<CFtpClient> first = make(), second = make(), other = make();
  CFtpClient* const secondSeen = second.get();
  CFtpClient* const otherSeen = other.get();
  pool.Park(a, std::move(first));
  pool.Park(b, std::move(other));
  EXPECT_TRUE(pool.Holds(a));
  EXPECT_FALSE(pool.Holds(ConnectionKey{"10.0.0.3", 21, "u"}));
  pool.Park(a, std::move(second));
  EXPECT_EQ(pool.Parked(), 2u);
  EXPECT_EQ(pool.Take(a).get(), secondSeen);
  EXPECT_FALSE(pool.Holds(a));
  EXPECT_EQ(pool.Take(b).get(), otherSeen);
}

}  // namespace

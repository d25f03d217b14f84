// The data maker's pool: chunks built several at once are handed out in chunk order, never further ahead
// than allowed, and a stop raised at any moment ends a wait for the next chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "transfer/job_inbox.h"
#include "upload/chunk_maker.h"

namespace vesk::test {
namespace {

// A build that takes a little while, longer for some chunks than for later ones, and notes how far the
// pool got (highest chunk started) and how many builds ran at once.
struct FakeBuild {
  std::atomic<int32_t> highestStarted{-1};
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int32_t> failAt{-1};
  std::atomic<bool> gateOpen{true};
  std::mutex gateLock;
  std::condition_variable gate;

  bool operator()(int32_t k, ChunkRecord& chunk, std::string& error) {
    int32_t seen = highestStarted.load();
    while (k > seen && !highestStarted.compare_exchange_weak(seen, k)) {
    }
    const int now = ++running;
    int most = mostAtOnce.load();
    while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
    }
    {
      std::unique_lock<std::mutex> lock(gateLock);
      gate.wait_for(lock, std::chrono::seconds(5), [&] { return gateOpen.load(); });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(k % 3 == 0 ? 2000 : 200));
    chunk.index = k;
    chunk.hash = "chunk" + std::to_string(k);
    --running;
    if (k == failAt) {
      error = "failed " + std::to_string(k);
      return false;
    }
    return true;
  }
};

TEST(ChunkMaker, HandsChunksOutInOrderWithinTheAllowedLead) {
  struct Case {
    int builders;
    int32_t ahead;
  };
  for (const Case& c : {Case{0, 2}, Case{1, 0}, Case{3, 0}, Case{3, 2}, Case{3, 10}}) {
    SCOPED_TRACE("builders " + std::to_string(c.builders) + ", ahead " + std::to_string(c.ahead));
    constexpr int32_t kChunks = 12;
    FakeBuild fake;
    JobSignal signal;
    CChunkMaker maker(kChunks, c.builders, std::ref(fake), signal);
    for (int32_t k = 0; k < kChunks; ++k) {
      BuiltChunk built;
      ASSERT_TRUE(maker.Take(k, [&] { return c.ahead; }, [] { return false; }, built));
      EXPECT_TRUE(built.ok);
      EXPECT_EQ(built.chunk.index, k);
      EXPECT_EQ(built.chunk.isLast, k == kChunks - 1);
      // Never further ahead than the lead allows: chunk k and at most `ahead` chunks after it.
      EXPECT_LE(fake.highestStarted.load(), k + std::max(c.ahead, 0)) << "at chunk " << k;
    }
    EXPECT_LE(fake.mostAtOnce.load(), std::max(c.builders, 1));
    if (c.builders == 3 && c.ahead >= 2) {
      EXPECT_GE(fake.mostAtOnce.load(), 2) << "the pool never built two chunks at once";
    }
  }
}

TEST(ChunkMaker, FailedChunkIsHandedOutInItsPlaceWithItsReason) {
  FakeBuild fake;
  fake.failAt = 4;
  JobSignal signal;
  CChunkMaker maker(8, 3, std::ref(fake), signal);
  for (int32_t k = 0; k <= 4; ++k) {
    BuiltChunk built;
    ASSERT_TRUE(maker.Take(k, [] { return 3; }, [] { return false; }, built));
    EXPECT_EQ(built.ok, k != 4);
    EXPECT_EQ(built.error, k == 4 ? "failed 4" : "");
  }
}

// A stop raised at any moment (before the wait, while builds run, while the pool is held back) ends the wait
// for the next chunk. The bound is well below the signal's one-second re-look, so a lost wake-up fails.
TEST(ChunkMaker, StopAtAnyMomentEndsTheWait) {
  std::mt19937 random(5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeBuild fake;
    // Every other round the builds are held, so the taker is surely waiting when the stop comes.
    fake.gateOpen = round % 2 == 0;
    JobSignal signal;
    std::atomic<bool> stop{false};
    CChunkMaker maker(50, 3, std::ref(fake), signal);
    auto taker = std::async(std::launch::async, [&] {
      for (int32_t k = 0; k < 50; ++k) {
        BuiltChunk built;
        if (!maker.Take(k, [] { return 2; }, [&] { return stop.load(); }, built)) return k;
        if (built.chunk.index != k) return -1;
      }
      return 50;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    stop = true;
    signal.Wake();
    ASSERT_EQ(taker.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    EXPECT_GE(taker.get(), 0);
    {
      std::lock_guard<std::mutex> guard(fake.gateLock);
      fake.gateOpen = true;
    }
    fake.gate.notify_all();
  }
}

}  // namespace
}  // namespace vesk::test

// JobInbox and JobSignal: events taken in the order posted, waits that end at their deadline, and wakes that
// reach a waiter however they fall against its look at the condition.
#include "transfer/job_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = JobSignal::Clock;
enum class Event { kFirst, kSecond, kThird };

// Far enough that a test that reaches it has hung on a lost wake-up.
Clock::time_point Far() { return Clock::now() + std::chrono::seconds(30); }
Clock::time_point Past() { return Clock::now() - std::chrono::milliseconds(1); }

TEST(JobInboxTest, TakesEveryEventOncePostedOldestFirst) {
  JobInbox<Event> inbox;
  inbox.Post(Event::kSecond);
  inbox.Post(Event::kFirst);
  inbox.Post(Event::kSecond);
  EXPECT_EQ(inbox.Take(Past()), (std::vector<Event>{Event::kSecond, Event::kFirst, Event::kSecond}));
  EXPECT_TRUE(inbox.Take(Past()).empty());
}

TEST(JobInboxTest, TakeEndsAtItsDeadlineOrAtAPostFromAnotherThread) {
  JobInbox<Event> inbox;
  EXPECT_TRUE(inbox.Take(Clock::now() + std::chrono::milliseconds(20)).empty());
  inbox.Wake();  // a wake without an event does not end a take that waits for events
  EXPECT_TRUE(inbox.Take(Clock::now() + std::chrono::milliseconds(20)).empty());

  std::thread poster([&] { inbox.Post(Event::kThird); });
  std::vector<Event> taken;
  while (taken.empty()) {
    taken = inbox.Take(Far());
  }
  poster.join();
  EXPECT_EQ(taken, std::vector<Event>{Event::kThird});
}

// Both ways of looking at a condition: under the mutex, and without it.
TEST(JobSignalTest, WaitsEndWithTheConditionOrAtTheDeadline) {
  JobSignal signal;
  bool underLock = false;
  std::atomic<bool> flag{false};
  EXPECT_FALSE(signal.WaitUntil(Clock::now() + std::chrono::milliseconds(20), [&] { return underLock; }));
  EXPECT_FALSE(
      signal.WaitUnlocked(Clock::now() + std::chrono::milliseconds(20), [&] { return flag.load(); }));

  std::thread changer([&] {
    signal.ChangeAndWake([&] { underLock = true; });
    flag = true;
    signal.Wake();
  });
  EXPECT_TRUE(signal.WaitUntil(Far(), [&] { return underLock; }));
  EXPECT_TRUE(signal.WaitUnlocked(Far(), [&] { return flag.load(); }));
  signal.Wait([&] { return flag.load(); });
  changer.join();
}

TEST(JobSignalTest, AWakeBetweenReadingTheGenerationAndWaitingIsNotLost) {
  JobSignal signal;
  const uint64_t seen = signal.Generation();
  signal.Wake();  // after the read, before the wait
  const uint64_t now = signal.WaitForChange(seen, Far());
  EXPECT_NE(now, seen);
  EXPECT_EQ(signal.WaitForChange(seen, Far()), now);

  // The same from another thread, the change made between the waiter's look and its sleep.
  std::atomic<bool> flag{false};
  std::promise<void> looked;
  std::thread changer([&] {
    looked.get_future().wait();
    flag = true;
    signal.Wake();
  });
  bool first = true;
  EXPECT_TRUE(signal.WaitUnlocked(Far(), [&] {
    const bool holds = flag.load();
    if (first) {
      first = false;
      looked.set_value();
      changer.join();  // the wake has happened before the waiter sleeps
    }
    return holds;
  }));
}

TEST(JobSignalTest, AWakeReachesTheObserverAndAPostMovesTheGeneration) {
  JobSignal observer;
  JobInbox<Event> inbox;
  inbox.SetObserver(&observer);
  const uint64_t seenByObserver = observer.Generation();
  const uint64_t seenByInbox = inbox.Generation();
  inbox.Post(Event::kFirst);
  EXPECT_NE(observer.WaitForChange(seenByObserver, Far()), seenByObserver);
  EXPECT_NE(inbox.WaitForChange(seenByInbox, Far()), seenByInbox);

  inbox.SetObserver(nullptr);
  const uint64_t before = observer.Generation();
  inbox.Wake();
  EXPECT_EQ(observer.WaitForChange(before, Clock::now()), before);
}

}  // namespace

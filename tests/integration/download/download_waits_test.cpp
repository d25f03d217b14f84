// The download's threads meet by events: a stop or a pause raised at any moment is honoured (the blocking
// call returns, paused or complete), and the job's bandwidth limit holds for all its pieces together.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download_support.h"
#include "support/environment.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kPieceSize = 65536;  // the control server cuts pieces of about this size

// A host that stops or pauses at every moment of a download, from before its first piece to its end: each
// round raises the request a little later. However late or early it comes, the blocking call returns well
// within the bound (a request that no thread woke up for would leave it waiting), and a paused job resumes
// and completes the file.
TEST_F(DownloadTest, StopOrPauseRaisedAtAnyMomentIsHonoured) {
  ASSERT_TRUE(StartStack(SixServerStack(kPieceSize)));
  const std::string source = MakeSource("moments.bin", 600000, 5);
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, PiecesOf(kPieceSize), &file);
  ASSERT_GT(fileNo, 0);
  int paused = 0;
  int completed = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const bool stop = round % 2 == 0;
    std::future<bool> call = StartDownload(TargetFolder(), "moments.bin", fileNo);
    // 0 to about 70 ms in: before the description has come, while pieces are planned and started,
    // while they transfer and while the job ends.
    std::this_thread::sleep_for(std::chrono::microseconds(3000 * round));
    if (stop) {
      Vesk_SetStop();
    } else {
      Vesk_SetState(4);
    }
    if (Returned(call, stop ? "stop" : "pause")) {
      ++completed;
      EXPECT_EQ(Md5(TargetFolder() + "/moments.bin"), file.hash);
      continue;
    }
    ++paused;
    // Paused; or complete when the pause came as the last piece was taken in (the job's end goes on, and
    // the next call finds it complete).
    const int state = Vesk_GetState();
    EXPECT_TRUE(state == 4 || state == 5) << state;
    // The paused job is taken up again by the same call and completes the file.
    std::future<bool> resumed = StartDownload(TargetFolder(), "moments.bin", fileNo);
    EXPECT_TRUE(Returned(resumed, "resume"));
    EXPECT_EQ(Md5(TargetFolder() + "/moments.bin"), file.hash);
  }
  EXPECT_GT(paused, 0);
  std::printf("rounds paused then resumed: %d, complete before the request: %d\n", paused, completed);
}

// With VESK_MAX_DOWNLOAD_RATE the bytes received by any moment stay within what the rate allows since the
// call began (plus a short burst and the blocks under way); the file still arrives whole.
TEST_F(DownloadTest, RateLimitHoldsForAllPiecesTogether) {
  constexpr int64_t kRate = 1500000;
  SavedEnvironment limit("VESK_MAX_DOWNLOAD_RATE");
  limit.Set(std::to_string(kRate));
  ASSERT_TRUE(StartStack(SixServerStack(kPieceSize)));
  const std::string source = MakeSource("limited.bin", 2400000, 6);
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, PiecesOf(kPieceSize), &file);
  ASSERT_GT(fileNo, 0);

  std::vector<std::pair<double, int64_t>> samples;  // seconds since the call began, bytes received
  const auto began = Clock::now();
  std::future<bool> call = StartDownload(TargetFolder(), "limited.bin", fileNo);
  while (call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    samples.emplace_back(std::chrono::duration<double>(Clock::now() - began).count(), Vesk_GetDownloadSize());
  }
  ASSERT_TRUE(call.get());
  EXPECT_EQ(Md5(TargetFolder() + "/limited.bin"), file.hash);
  // Unlimited, the file takes a small part of a second on loopback: the samples would run far ahead.
  constexpr int64_t kAllowance = kRate / 10 + 16 * 32768;
  ASSERT_GT(samples.size(), 10u);
  for (const auto& [seconds, bytes] : samples)
    EXPECT_LE(bytes, static_cast<int64_t>(seconds * kRate) + kAllowance) << "at " << seconds << " s";
}

}  // namespace
}  // namespace vesk::test

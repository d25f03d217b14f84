// The host's pause and stop at awkward moments: a worker ended by a pause is fetched again after the resume,
// never counted as its chunk's failure; a stop waits for the call it stopped, never for the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "download_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

// Whether server k received a command beginning with word.
bool Received(const CorvaneStack& stack, int k, const std::string& word) {
  for (const std::string& line : stack.Commands(k))
    if (line.rfind(word, 0) == 0) return true;
  return false;
}

// The storage server holding data piece order of chunk 1, or -1.
int ServerOf(const PublishedFile& file, int order) {
  const PublishedPiece* piece = file.Find(1, order);
  return piece != nullptr && !piece->servers.empty() ? piece->servers.front() : -1;
}

// One chunk whose pieces each lie on one server. The server of one data piece is down: that piece is the
// chunk's one loss, to be rebuilt from the checksum piece. Another data piece lies on a wem server that
// answers each command late; the host pauses while that worker waits for its directory change (a wait the
// pause does not cut short) and resumes before the answer comes, so the worker's transfer begins with the
// pause's stop still raised and ends on it after the resume. That end is the host's, not the piece's: the
// piece is fetched again and the file completes, where counting it as the chunk's second loss fails the job.
TEST_F(DownloadTest, PieceStoppedByAPauseIsFetchedAgainAfterTheResume) {
  constexpr int64_t kPieceSize = 65536;
  ASSERT_TRUE(StartStack(SixServerStack(kPieceSize)));
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(MakeSource("paused.bin", 300000, 41), PiecesOf(kPieceSize), &file);
  ASSERT_GT(fileNo, 0);
  ASSERT_EQ(file.chunks, 1);
  int down = -1;
  int late = -1;
  for (int order = 1; order <= file.raids; ++order) {
    const int k = ServerOf(file, order);
    if (k < 0 || k == ServerOf(file, 0)) continue;
    const std::string& type = m_stack->ServerType(k);
    if (late < 0 && type == "wem") {
      late = k;
    } else if (down < 0 && type != "zor") {
      down = k;  // a lost piece on a zor server would be fetched again: this one stays lost
    }
  }
  ASSERT_GE(down, 0);
  ASSERT_GE(late, 0);
  m_stack->StopServer(down);
  ASSERT_TRUE(m_stack->RestartServer(late, {"--reply-delay", "0.8"}));

  std::future<bool> call = StartDownload(TargetFolder(), "paused.bin", fileNo);
  ASSERT_TRUE(PollUntil([&] { return Received(*m_stack, late, "CWD"); }));
  Vesk_SetState(4);
  EXPECT_FALSE(Returned(call, "pause"));
  EXPECT_EQ(Vesk_GetState(), 4);
  // Resumed while the late server has still not answered the directory change.
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "paused.bin", fileNo, 0)) << Vesk_GetState();
  EXPECT_EQ(Md5(TargetFolder() + "/paused.bin"), file.hash);
  const std::vector<std::string> reports = ResultReports(fileNo);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().substr(0, 3), "CPL");
}

// The host stops a download and, as soon as the blocking call has returned paused, calls it again to go on.
// The stop's pause report is answered late, so the stop is still on its way out when the new call begins:
// it returns once the call it stopped has, while the new call still downloads, and the new call completes
// the file.
TEST_F(DownloadTest, StopWaitsForTheCallItStoppedNotForTheNext) {
  constexpr int64_t kPieceSize = 262144;
  ASSERT_TRUE(StartStack(SixServerStack(kPieceSize)));
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(MakeSource("stopped.bin", 3000000, 42), PiecesOf(kPieceSize), &file);
  ASSERT_GT(fileNo, 0);
  // A few seconds for the whole file.
  RestartAll({"--retr-rate", "100000"});

  std::future<bool> call = StartDownload(TargetFolder(), "stopped.bin", fileNo);
  ASSERT_TRUE(PollUntil([] { return Vesk_GetDownloadSize() > 300000; }));
  m_stack->SetFault(R"({"path": "/download/put_result.php", "kind": "delay", "seconds": 1.0, "count": 1})");
  std::future<void> stop = std::async(std::launch::async, [] { Vesk_SetStop(); });
  EXPECT_FALSE(Returned(call, "stop"));
  std::future<bool> next = StartDownload(TargetFolder(), "stopped.bin", fileNo);
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The stop did not wait for the new call: that call is still downloading.
  EXPECT_EQ(Vesk_GetState(), 2);
  EXPECT_TRUE(Returned(next, "resume"));
  EXPECT_EQ(Md5(TargetFolder() + "/stopped.bin"), file.hash);
}

}  // namespace
}  // namespace vesk::test

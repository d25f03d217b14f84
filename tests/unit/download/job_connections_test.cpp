// The download job's parked storage connections: nothing stays open through a pause or after a stop.
#include <gtest/gtest.h>

#include <memory>

#include "download/download.h"
#include "unit/download/download_test_peer.h"

namespace {

// Each case gets a fresh job with its own DownloadFileInfo. Two connections to different hosts are
// parked, so closing just one would still leave Parked() at 1 and fail the case.
TEST(DownloadConnections, PauseAndStopCloseEveryParkedConnection) {
  struct Case {
    const char* name;
    bool stop;
  };
  for (const Case& c : {Case{"pause", false}, Case{"stop", true}}) {
    SCOPED_TRACE(c.name);
    CDownload job;
    DownloadTestPeer::m_pFileInfo(job) = std::make_unique<DownloadFileInfo>();
    CConnectionPool& pool = DownloadTestPeer::m_connections(job);
    pool.Park({"10.0.0.1", 21, "u"}, std::make_unique<CFtpClient>());
    pool.Park({"10.0.0.2", 21, "u"}, std::make_unique<CFtpClient>());
    if (c.stop) {
      job.SetStop();
    } else {
      ASSERT_TRUE(job.ApplyPauseState(JobState::kPaused));
    }
    EXPECT_EQ(pool.Parked(), 0u);
  }
}

// Counterpart to the pause case: the same ApplyPauseState call, given kDownloading, must leave the
// pool alone, so the connection parked beforehand is still counted. Closing connections on every
// state change would fail here.
TEST(DownloadConnections, ResumeKeepsWhatIsParked) {
  CDownload job;
  DownloadTestPeer::m_pFileInfo(job) = std::make_unique<DownloadFileInfo>();
  CConnectionPool& pool = DownloadTestPeer::m_connections(job);
  pool.Park({"10.0.0.1", 21, "u"}, std::make_unique<CFtpClient>());
  ASSERT_TRUE(job.ApplyPauseState(JobState::kDownloading));
  EXPECT_EQ(pool.Parked(), 1u);
}

}  // namespace

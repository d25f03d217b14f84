// The keep-session ping of a download job: a control server that trickles its reply does not hold the job.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "download/download.h"
#include "support/environment.h"
#include "support/trickle_server.h"
#include "unit/download/download_test_peer.h"

namespace vesk::test {
namespace {

TEST(KeepSession, AStopEndsAPingWhoseReplyTrickles) {
  TrickleServer trickle(TrickleServer::Part::kHeader);
  ASSERT_GT(trickle.Port(), 0);
  SavedEnvironment host("VESK_CONTROL_HOST");
  SavedEnvironment port("VESK_CONTROL_PORT");
  host.Set("127.0.0.1");
  port.Set(std::to_string(trickle.Port()));
  CDownload job;
  DownloadTestPeer::m_nKeepSessionSeconds(job) = 0;
  std::thread session([&job] { DownloadTestPeer::KeepSession(job); });
  // The first ping goes out after about a second; its reply header then arrives a byte every 100 ms.
  for (int i = 0; i < 500 && trickle.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(trickle.Connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopped = std::chrono::steady_clock::now();
  DownloadTestPeer::m_bStop(job) = true;
  session.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vesk::test

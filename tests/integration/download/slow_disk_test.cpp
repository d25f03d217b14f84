// A download onto a disk far slower than the network (the fault hook VESK_FAULT_DISK_RATE): the pieces in
// flight stay within their bound, and the file still comes out whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "download/download_policy.h"
#include "download_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

constexpr size_t kSize = 2400000;      // 40 data pieces of 60,000 bytes
constexpr int64_t kPieceSize = 65536;  // the control server's aim; it cuts pieces of 60,000 bytes
// The disk takes a piece in 240 ms: the servers bring each one many times faster, also in the slower
// sanitizer builds on a busy machine with two cores.
constexpr const char* kDiskRate = "250000";

// Sets an environment variable for the scope of the object.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  ~ScopedSetting() { unsetenv(m_name); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* m_name;
};

// The most pieces in flight at once in a job log: from a piece's start ("Data 다운로드:") to its end being
// taken in ("Data Complete:", "Checksum Complete:" or a failure's "Data_Fail(<i>)::...-Start").
uint32_t MostInFlight(const std::string& log) {
  std::istringstream lines(log);
  int32_t now = 0;
  int32_t most = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("]:");
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + 2);
    if (text.rfind("Data 다운로드:", 0) == 0) {
      most = std::max(most, ++now);
    } else if (text.rfind("Data Complete:", 0) == 0 || text.rfind("Checksum Complete:", 0) == 0) {
      --now;
    } else if (text.rfind("Data_Fail(", 0) == 0 && text.find(")::") != std::string::npos &&
               text.size() >= 6 && text.compare(text.size() - 6, 6, "-Start") == 0) {
      --now;
    }
  }
  return static_cast<uint32_t>(most);
}

TEST_F(DownloadTest, ASlowDiskKeepsThePiecesInFlightWithinTheirBound) {
  StackOptions options;
  options.types = SixServers();
  options.pieceSize = kPieceSize;
  ASSERT_TRUE(StartStack(options));
  const std::string source = MakeSource("slow-disk.bin", kSize, 11);
  PublishedFile file;
  PublishOptions publish;
  publish.pieceSize = kPieceSize;
  const int64_t fileNo = m_stack->Publish(source, publish, &file);
  {
    ScopedSetting disk("VESK_FAULT_DISK_RATE", kDiskRate);
    ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "slow-disk.bin", fileNo, 0));
  }
  EXPECT_EQ(Md5(TargetFolder() + "/slow-disk.bin"), file.hash);
  const std::string log = JobLog();
  EXPECT_NE(log.find("Download Complete:40:40"), std::string::npos);
  // The completions lagged so far behind that the bound held the starts back, and no further.
  EXPECT_EQ(MostInFlight(log), kMaxPiecesInFlight);
}

}  // namespace
}  // namespace vesk::test

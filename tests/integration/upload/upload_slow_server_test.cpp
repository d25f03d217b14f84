// Uploads to loaded or slowly fed storage servers complete, as long as the servers answer within the reply
// deadline and take bytes within the stall bound: a final reply that comes seconds after a store's last
// byte, servers that read at a slow uplink's pace, a costly password check met by six logins at once. Each
// file is downloaded back and compared.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/environment.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

struct SlowServerCase {
  const char* name;
  // storage_server.py options of every one of the six servers.
  std::vector<std::string> fault;
  int64_t pieceSize;
  size_t size;
};

void PrintTo(const SlowServerCase& c, std::ostream* out) { *out << c.name; }

class UploadSlowServerTest : public UploadTest, public ::testing::WithParamInterface<SlowServerCase> {};

TEST_P(UploadSlowServerTest, UploadCompletesAndDownloadsBack) {
  const SlowServerCase& c = GetParam();
  const std::vector<std::string> types = {"dak", "wem", "zor", "dak", "wem", "zor"};
  ASSERT_TRUE(StartStack(types, std::vector<std::vector<std::string>>(types.size(), c.fault), "", c.pieceSize));
  const std::string bytes = RandomBytes(c.size, 19);
  const std::string path = SourceFile("slow.bin", bytes);
  const int64_t fileNo = Upload("slow.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0) << UploadLog();
  EXPECT_EQ(Vesk_GetState(), 5);
  EXPECT_EQ(StatusValues(), std::vector<std::string>{"Y"});
  ExpectStoredFile(bytes);
  EXPECT_TRUE(DownloadBack(fileNo, "slow.bin") == bytes);
}

// One chunk of five data pieces and its checksum piece: six stores, six logins, at once.
const SlowServerCase kSlowServerCases[] = {
    {"FinalReplySixSecondsAfterTheLastByte", {"--final-reply-delay", "6"}, kUploadPieceSize, 5 * 65536},
    // 192 KiB pieces at 16 KiB/s: 12 s a store, so that both a block's send and the delivery of the bytes
    // still queued after the last one take longer than the 5 stall seconds.
    {"ServersReadAt16KiBPerSecond", {"--stor-rate", "16384"}, 196608, 5 * 196608},
    {"SixLoginsEachAnsweredSixSecondsLate", {"--login-delay", "6"}, kUploadPieceSize, 5 * 65536},
};

INSTANTIATE_TEST_SUITE_P(SlowServers, UploadSlowServerTest, ::testing::ValuesIn(kSlowServerCases),
                         [](const ::testing::TestParamInfo<SlowServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vesk::test

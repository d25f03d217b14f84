// An upload and a download through the exports over a shaped link: loopback at MTU 1500 behind a token
// bucket of 800 kbit/s, which the six stores of a chunk share (about 16 KiB/s each, so that both a block's
// send and the delivery of what is still queued after a store's last byte take longer than the 5 stall
// seconds). The link is made by tests/integration/upload/shaped_link.sh in a network namespace of its own,
// which runs this test; elsewhere it stays disabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/environment.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

TEST_F(UploadTest, DISABLED_ShapedLinkUploadAndDownloadComplete) {
  // No HTTP: the downloads go over FTP through the same link.
  const std::vector<std::string> types = {"dak", "wem", "zor", "dak", "wem", "zor"};
  const int64_t pieceSize = 196608;
  ASSERT_TRUE(StartStack(types, {}, "", pieceSize));
  const std::string bytes = RandomBytes(5 * pieceSize, 23);
  const std::string path = SourceFile("shaped.bin", bytes);
  const int64_t fileNo = Upload("shaped.bin", path, bytes.size());
  ASSERT_GT(fileNo, 0) << UploadLog();
  EXPECT_EQ(Vesk_GetState(), 5);
  ExpectStoredFile(bytes);
  EXPECT_TRUE(DownloadBack(fileNo, "shaped.bin") == bytes);
}

}  // namespace
}  // namespace vesk::test

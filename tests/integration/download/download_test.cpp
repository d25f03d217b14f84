// Downloads through the exports against the local service: clean, with a dead server, with pieces missing
// from the description or corrupt on a server, and descriptions that cannot be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "download_support.h"
#include "platform/paths.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

constexpr size_t kSize = 3000000;     // 10 chunks of 5 data pieces of 60,000 bytes
constexpr int64_t kPieceSize = 65536;  // the control server's aim; it cuts pieces of 60,000 bytes

PublishOptions Pieces(PublishOptions options = {}) {
  options.pieceSize = kPieceSize;
  return options;
}

StackOptions Servers(std::vector<std::string> types = SixServers()) {
  StackOptions options;
  options.types = std::move(types);
  options.pieceSize = kPieceSize;
  return options;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST_F(DownloadTest, CleanDownloadFromServersOfEveryType) {
  ASSERT_TRUE(StartStack(Servers()));
  const std::string source = MakeSource("clean.bin", kSize, 1);
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, Pieces(), &file);
  ASSERT_EQ(file.chunks, 10);

  int64_t perType[3] = {0, 0, 0};
  int64_t skip = -1;
  {
    // The host's poller: the per-type counts it collects add up to every byte received.
    std::atomic<bool> stop{false};
    std::thread poller([&] {
      while (!stop) {
        for (int t = 0; t < 3; ++t) perType[t] += Vesk_GetDownloadSizeForServerType(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "clean.bin", fileNo, 0));
    stop = true;
    poller.join();
    skip = Vesk_GetDownloadSkipSize();
  }
  EXPECT_EQ(Md5(TargetFolder() + "/clean.bin"), file.hash);
  EXPECT_EQ(TargetSize("clean.bin"), static_cast<int64_t>(kSize));
  // Each type served the data pieces placed on its servers.
  int64_t placed[3] = {0, 0, 0};
  for (const PublishedPiece& piece : file.pieces) {
    if (piece.order == 0) continue;
    const std::string& type = m_stack->ServerType(piece.servers.at(0));
    placed[type == "dak" ? 0 : type == "wem" ? 1 : 2] += static_cast<int64_t>(piece.size);
  }
  // The job's own totals at its end are exact; the host's poller saw all of it but what the last moments of
  // the job brought (the job is gone as soon as the call returns, which may be within one poll).
  const std::string log = JobLog();
  const char* const kTotals[3] = {"DAK Download Size:", "WEM Download Size:", "ZOR Download Size:"};
  for (int t = 0; t < 3; ++t) {
    const size_t at = log.find(kTotals[t]);
    ASSERT_NE(at, std::string::npos) << kTotals[t];
    EXPECT_EQ(std::stoll(log.substr(at + std::string(kTotals[t]).size())), placed[t]) << t;
    EXPECT_LE(perType[t], placed[t]) << t;
  }
  EXPECT_GT(perType[0] + perType[1] + perType[2], 0);
  EXPECT_EQ(Vesk_GetDownloadSizeForServerType(3), 0);
  // The finished job is gone: the getters answer as without a job.
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(skip, 0);

  const std::vector<std::string> reports = ResultReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "ING");
  EXPECT_EQ(reports[1].substr(0, 3), "CPL");
  EXPECT_TRUE(ErrorReports().empty());
  EXPECT_NE(log.find("Total Data Count:50"), std::string::npos);
  EXPECT_NE(log.find("Download Complete:50:50"), std::string::npos);
  EXPECT_EQ(Count(log, "Data Complete:"), 50u);
  EXPECT_NE(log.find("ArrangeDownload()-End"), std::string::npos);
  EXPECT_NE(log.find("DAK Download Size:" + std::to_string(placed[0])), std::string::npos);
  // Each move of the job's state is logged: started (1 to 2), then complete (2 to 5).
  const size_t started = log.find("Job State:1->2");
  ASSERT_NE(started, std::string::npos);
  EXPECT_NE(log.find("Job State:2->5", started), std::string::npos);
}

TEST_F(DownloadTest, DeadServerIsRebuiltInEveryChunk) {
  ASSERT_TRUE(StartStack(Servers()));
  const std::string source = MakeSource("dead.bin", kSize, 2);
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, Pieces(), &file);
  m_stack->StopServer(1);
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "dead.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/dead.bin"), file.hash);
  const std::string log = JobLog();
  EXPECT_EQ(Count(log, "Checksum Download:"), 10u);
  EXPECT_EQ(Count(log, "Sum  Count:"), 10u);
  // The checksum pieces used for the rebuilds are gone with the job.
  EXPECT_TRUE(WorkFiles().empty());
  // Every connection failure was reported.
  EXPECT_EQ(ErrorReports().size(), 10u);
}

TEST_F(DownloadTest, PieceMissingFromTheDescriptionIsRebuilt) {
  ASSERT_TRUE(StartStack(Servers()));
  const std::string source = MakeSource("omit.bin", kSize, 3);
  PublishOptions options = Pieces();
  options.omit = {{3, 2}, {7, 0}};  // a data piece of chunk 3, the checksum piece of chunk 7
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, options, &file);
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "omit.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/omit.bin"), file.hash);
  EXPECT_EQ(Count(JobLog(), "Sum  Count:"), 1u);
  // A missing piece is not an error worth a report.
  EXPECT_TRUE(ErrorReports().empty());
}

TEST_F(DownloadTest, TwoPiecesMissingFromAChunkFailTheDownload) {
  ASSERT_TRUE(StartStack(Servers()));
  const std::string source = MakeSource("two.bin", kSize, 4);
  PublishOptions options = Pieces();
  options.omit = {{4, 2}, {4, 3}};
  const int64_t fileNo = m_stack->Publish(source, options);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "two.bin", fileNo, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The failed job is gone, and its reason stays readable after the call: missing pieces have no host code
  // of their own, so 0, not the −1 of no job.
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(Vesk_GetError(), 0);
  const std::vector<std::string> reports = ResultReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().substr(0, 3), "FAL");
  const std::vector<std::string> errors = ErrorReports();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("sCode=D1"), std::string::npos) << errors[0];
  EXPECT_NE(JobLog().find("2개 이상의 파일이 없음"), std::string::npos);
  EXPECT_NE(JobLog().find("Job State:2->6"), std::string::npos);
}

TEST_F(DownloadTest, WrongBytesOfTheRightSizeAreRebuiltAndReported) {
  ASSERT_TRUE(StartStack(Servers()));
  const std::string source = MakeSource("corrupt.bin", kSize, 5);
  PublishOptions options = Pieces();
  options.corrupt = {{2, 4}, {9, 0}};  // a data piece, and a checksum piece that is never needed
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, options, &file);
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "corrupt.bin", fileNo, 0));
  EXPECT_EQ(Md5(TargetFolder() + "/corrupt.bin"), file.hash);
  const std::vector<std::string> errors = ErrorReports();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("hash%20mismatch"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(file.Find(2, 4)->hash), std::string::npos) << errors[0];
  EXPECT_EQ(Count(JobLog(), "Sum  Count:"), 1u);
}

TEST_F(DownloadTest, IntegrityChecksOffTakeTheBytesAsTheyCome) {
  SavedEnvironment verify("VESK_VERIFY_PIECES");
  verify.Set("0");
  ASSERT_TRUE(StartStack(Servers()));
  const std::string source = MakeSource("unchecked.bin", kSize, 6);
  PublishOptions options = Pieces();
  options.corrupt = {{1, 1}};
  PublishedFile file;
  const int64_t fileNo = m_stack->Publish(source, options, &file);
  ASSERT_TRUE(Vesk_Download(TargetFolder().c_str(), "unchecked.bin", fileNo, 0));
  EXPECT_NE(Md5(TargetFolder() + "/unchecked.bin"), file.hash);
  EXPECT_TRUE(ErrorReports().empty());
}

TEST_F(DownloadTest, FileNumberZeroIsReportedAndRefused) {
  ASSERT_TRUE(StartStack(Servers({"dak"})));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "none.bin", 0, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
  const std::vector<std::string> errors = ErrorReports();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("sCode=F12"), std::string::npos) << errors[0];
  EXPECT_TRUE(ResultReports().empty());
}

TEST_F(DownloadTest, BadArgumentsGetTheFailureResult) {
  ASSERT_TRUE(StartStack(Servers({"dak"})));
  const int64_t fileNo = m_stack->Publish(MakeSource("args.bin", 1000, 7), Pieces());
  // Without a job every download call answers as such, whatever it is given.
  for (int value : {-1, 0, 1, 2, 3, 4, 5, 6, 7, INT32_MIN, INT32_MAX}) Vesk_SetState(value);
  Vesk_SetStop();
  EXPECT_EQ(Vesk_GetDownloadSize(), 0);
  EXPECT_EQ(Vesk_GetDownloadSizeForServerType(INT32_MIN), 0);
  EXPECT_EQ(Vesk_GetDownloadThreadCount(), 0);
  EXPECT_EQ(Vesk_GetDownloadTime(), 0);
  EXPECT_EQ(Vesk_GetDownloadAvgSpeed(), 0);
  EXPECT_EQ(Vesk_GetDownloadSkipSize(), 0);
  // A missing folder or name fails the download and writes nothing.
  EXPECT_FALSE(Vesk_Download(nullptr, "args.bin", fileNo, 0));
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), nullptr, fileNo, 0));
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "", fileNo, 1));
  EXPECT_FALSE(vesk::platform::FileExists("/args.bin"));
  // An unknown file number, a negative one, and a folder that does not exist.
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "args.bin", 987654321, 0));
  EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "args.bin", -5, 0));
  EXPECT_FALSE(Vesk_Download((TargetFolder() + "/no/such").c_str(), "args.bin", fileNo, 0));
  EXPECT_EQ(Vesk_GetState(), 0);
  EXPECT_EQ(Vesk_GetError(), 5);  // the target file could not be opened
  // And the same file then downloads; with no failure left to tell, the error getter answers "no job".
  EXPECT_TRUE(Vesk_Download(TargetFolder().c_str(), "args.bin", fileNo, 0));
  EXPECT_EQ(Vesk_GetError(), -1);
}

// Seeds a description of one chunk whose pieces are given as JSON objects (servers: storage server numbers).
int64_t Seed(CorvaneStack& stack, const std::string& size, const std::string& pieces) {
  const std::string reply = stack.Admin(
      "POST", "/_admin/seed",
      R"({"nName": "hostile.bin", "nHash": "", "nSize": )" + size + R"(, "chunks": [{"pieces": [)" + pieces + "]}]}");
  const size_t at = reply.find("\"nFileNo\": ");
  return at == std::string::npos ? 0 : std::stoll(reply.substr(at + 11));
}

TEST_F(DownloadTest, HostileDescriptionsEndWithAClearCodeAndTouchNothingOutside) {
  ASSERT_TRUE(StartStack(Servers({"dak", "wem", "zor"})));
  const std::string hash = "0123456789abcdef0123456789abcdef";
  auto piece = [&](int order, const std::string& pieceHash, const std::string& size) {
    return R"({"nOrder": )" + std::to_string(order) + R"(, "sHash": ")" + pieceHash + R"(", "nSize": )" + size +
           R"(, "servers": [1, 2, 3]})";
  };
  struct Case {
    const char* name;
    std::string size;
    std::string pieces;
    const char* result;  // the last result report
    const char* code;    // an error report's code, or ""
  };
  std::string paths;
  for (int order = 0; order <= 5; ++order) paths += (order ? "," : "") + piece(order, "../../x", "10");
  std::string many;
  for (int order = 0; order <= 40; ++order) many += (order ? "," : "") + piece(order, hash, "10");
  std::string huge;
  for (int order = 0; order <= 5; ++order) huge += (order ? "," : "") + piece(order, hash, "4611686018427387904");
  const std::vector<Case> cases = {
      {"path hashes", "50", paths, "FAL", "H1"},
      {"absurd piece count", "400", many, "FAL", "D1"},
      {"huge sizes", "4611686018427387904", huge, "PAZ", "F8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_stack->Admin("POST", "/_admin/reset?what=requests");
    const int64_t fileNo = Seed(*m_stack, c.size, c.pieces);
    ASSERT_GT(fileNo, 0);
    EXPECT_FALSE(Vesk_Download(TargetFolder().c_str(), "hostile.bin", fileNo, 0));
    EXPECT_EQ(Vesk_GetState(), 0);
    const std::vector<std::string> reports = ResultReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().substr(0, 3), c.result);
    bool coded = false;
    for (const std::string& error : ErrorReports()) coded = coded || error.find(std::string("sCode=") + c.code) != std::string::npos;
    EXPECT_TRUE(coded);
  }
  // Nothing was created beside the folders the job may use.
  for (const std::string& outside : {m_stack->WorkDir() + "/x", WorkFolder() + "/../../x", TargetFolder() + "/../x"})
    EXPECT_FALSE(vesk::platform::FileExists(outside)) << outside;
  EXPECT_TRUE(WorkFiles().empty());
}

}  // namespace
}  // namespace vesk::test

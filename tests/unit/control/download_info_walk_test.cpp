#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "control/download_info.h"
#include "walk_support.h"

namespace {

using vesk::test::EncodedFields;
using vesk::test::ServerRow;

std::string PieceRow(int raidNo, int order, const std::string& hash, int size, const std::string& servers) {
  return "<row><nRaidNo>" + std::to_string(raidNo) + "</nRaidNo><nOrder>" + std::to_string(order) +
         "</nOrder><sHash>" + hash + "</sHash><nSize>" + std::to_string(size) + "</nSize><aServers>" + servers +
         "</aServers></row>";
}

std::string ChunkRow(int chunkNo, int order, const std::string& hash, int size, const std::string& pieces) {
  return "<row><nChunkNo>" + std::to_string(chunkNo) + "</nChunkNo><nOrder>" + std::to_string(order) +
         "</nOrder><sHash>" + hash + "</sHash><nSize>" + std::to_string(size) + "</nSize><aRaid>" + pieces +
         "</aRaid></row>";
}

std::string Reply(const std::string& chunks, const std::string& head = "<nResult>1</nResult>") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><aDownload>" + head +
         "<nFileNo>123</nFileNo><nName>file name.bin</nName><nHash>abcdef</nHash><nSize>3000</nSize><aChunk>" +
         chunks + "</aChunk></aDownload>";
}

bool Walk(const std::string& xml, DownloadFileInfo& info) {
  CDownloadInfo request;
  EXPECT_TRUE(request.LoadXml(xml)) << xml;
  return request.ParseInto(&info);
}

TEST(DownloadInfoWalk, BuildsTheTree) {
  const std::string servers = ServerRow("10.0.0.1", 2121, "ftpuser", "ftp pass", "dak", 17) +
                              ServerRow("storage.example", 21, "u2", "p2", "zor", 18);
  const std::string pieces =
      PieceRow(1, 0, "c0", 1000, servers) + PieceRow(2, 1, "d1", 1000, ServerRow("h", 1, "u", "p", "wem", 3));
  DownloadFileInfo info;
  ASSERT_TRUE(Walk(Reply(ChunkRow(5, 1, "chunkhash", 2000, pieces)), info));
  EXPECT_EQ(info.nResult, 1);
  EXPECT_EQ(info.nFileNo, 123);
  EXPECT_EQ(info.nSize, 3000);
  EXPECT_EQ(info.sName, "file name.bin");
  EXPECT_EQ(info.sHash, "abcdef");
  EXPECT_EQ(info.sMessage, "");
  ASSERT_EQ(info.chunks.size(), 1u);
  const ChunkInfo& chunk = *info.chunks[0];
  EXPECT_EQ(chunk.nNo, 5);
  EXPECT_EQ(chunk.nOrder, 1);
  EXPECT_EQ(chunk.sHash, "chunkhash");
  EXPECT_EQ(chunk.nSize, 2000);
  ASSERT_EQ(chunk.pieces.size(), 2u);
  EXPECT_EQ(chunk.nFieldsSeen, 6u);  // four fields and two pieces
  const RaidInfo& checksum = *chunk.pieces[0];
  EXPECT_EQ(checksum.nNo, 1);
  EXPECT_EQ(checksum.nOrder, 0);
  EXPECT_EQ(checksum.sHash, "c0");
  EXPECT_EQ(checksum.nSize, 1000);
  ASSERT_EQ(checksum.servers.size(), 2u);
  const ServerInfo& server = *checksum.servers[0];
  EXPECT_EQ(server.sIp, "10.0.0.1");
  EXPECT_EQ(server.nPort, 2121);
  EXPECT_EQ(server.sId, "ftpuser");
  EXPECT_EQ(server.sPassword, "ftp pass");
  EXPECT_EQ(server.sType, "dak");
  EXPECT_EQ(server.nServerNo, 17);
  EXPECT_EQ(checksum.servers[1]->sIp, "storage.example");
  EXPECT_EQ(checksum.servers[1]->sType, "zor");
  EXPECT_EQ(chunk.pieces[1]->servers.size(), 1u);
}

TEST(DownloadInfoWalk, FailureReplies) {
  struct Case {
    const char* name;
    std::string head;
    bool ok;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {"refused", "<nResult>0</nResult><sMessage>login error</sMessage>", false, 0, "login error"},
      {"message before result", "<sMessage>early</sMessage><nResult>1</nResult>", false, 0, "early"},
      {"message after success is ignored", "<nResult>1</nResult><sMessage>ok</sMessage>", true, 1, ""},
  };
  for (const Case& c : cases) {
    DownloadFileInfo info;
    EXPECT_EQ(Walk(Reply("", c.head), info), c.ok) << c.name;
    EXPECT_EQ(info.nResult, c.result) << c.name;
    EXPECT_EQ(info.sMessage, c.message) << c.name;
  }
  // The failure stops the walk: nothing after the message is read.
  DownloadFileInfo info;
  EXPECT_FALSE(Walk("<aDownload><nResult>0</nResult><sMessage>no</sMessage><nFileNo>9</nFileNo></aDownload>", info));
  EXPECT_EQ(info.nFileNo, 0);
}

TEST(DownloadInfoWalk, ServerRowWithFiveValuesIsCompletedByTheNextRow) {
  const std::string five =
      "<row>" + EncodedFields({{"sIp", "a"}, {"nPort", "1"}, {"sId", "u"}, {"sPassword", "p"}, {"sType", "dak"}}) +
      "</row>";
  // The next row's first value completes the old record; the rest of that row starts a new one, left incomplete.
  const std::string next = "<row>" + EncodedFields({{"nServerNo", "42"}, {"sIp", "b"}}) + "</row>";
  DownloadFileInfo info;
  ASSERT_TRUE(Walk(Reply(ChunkRow(1, 1, "h", 10, PieceRow(1, 1, "p", 10, five + next))), info));
  ASSERT_EQ(info.chunks.size(), 1u);
  ASSERT_EQ(info.chunks[0]->pieces.size(), 1u);
  const auto& servers = info.chunks[0]->pieces[0]->servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]->sIp, "a");
  EXPECT_EQ(servers[0]->nServerNo, 42);
  // Five values alone never attach a server, so the piece (four fields) is not attached either.
  DownloadFileInfo alone;
  ASSERT_TRUE(Walk(Reply(ChunkRow(1, 1, "h", 10, PieceRow(1, 1, "p", 10, five))), alone));
  EXPECT_TRUE(alone.chunks.empty());
}

TEST(DownloadInfoWalk, PieceWithEmptyServerListIsCompletedByTheNextPieceRow) {
  const std::string server = ServerRow("h", 21, "u", "p", "wem", 1);
  const std::string pieces = PieceRow(1, 1, "first", 10, "") + PieceRow(2, 2, "second", 20, server);
  DownloadFileInfo info;
  ASSERT_TRUE(Walk(Reply(ChunkRow(1, 1, "h", 30, pieces)), info));
  ASSERT_EQ(info.chunks.size(), 1u);
  const auto& list = info.chunks[0]->pieces;
  // The old record took the next row's piece number and was attached at once; the rest of that row made a
  // new record that reaches only four (three fields and its server) and is discarded at the end.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->sHash, "first");
  EXPECT_EQ(list[0]->nNo, 2);
  EXPECT_EQ(list[0]->nOrder, 1);
  EXPECT_TRUE(list[0]->servers.empty());
  // A third row's first value completes that record in turn, with the server it already holds.
  DownloadFileInfo three;
  ASSERT_TRUE(Walk(Reply(ChunkRow(1, 1, "h", 30, pieces + PieceRow(3, 3, "third", 30, server))), three));
  ASSERT_EQ(three.chunks.size(), 1u);
  ASSERT_EQ(three.chunks[0]->pieces.size(), 2u);
  EXPECT_EQ(three.chunks[0]->pieces[1]->sHash, "second");
  EXPECT_EQ(three.chunks[0]->pieces[1]->nNo, 3);
  EXPECT_EQ(three.chunks[0]->pieces[1]->servers.size(), 1u);
}

TEST(DownloadInfoWalk, ChunkIsAttachedOnceAfterItsPieceList) {
  const std::string server = ServerRow("h", 21, "u", "p", "wem", 1);
  const std::string chunks = ChunkRow(1, 1, "c1", 20, PieceRow(1, 0, "a", 10, server) + PieceRow(2, 1, "b", 10, server)) +
                             ChunkRow(2, 2, "c2", 10, PieceRow(3, 1, "c", 10, server));
  DownloadFileInfo info;
  ASSERT_TRUE(Walk(Reply(chunks), info));
  ASSERT_EQ(info.chunks.size(), 2u);
  EXPECT_EQ(info.chunks[0]->sHash, "c1");
  EXPECT_EQ(info.chunks[0]->pieces.size(), 2u);
  EXPECT_EQ(info.chunks[1]->sHash, "c2");
  EXPECT_EQ(info.chunks[1]->pieces.size(), 1u);
  // A chunk whose list attached no piece is not attached.
  DownloadFileInfo empty;
  ASSERT_TRUE(Walk(Reply(ChunkRow(1, 1, "c1", 0, "")), empty));
  EXPECT_TRUE(empty.chunks.empty());
}

TEST(DownloadInfoWalk, WrappersInsideListsAreLookedThrough) {
  const std::string server = ServerRow("h", 21, "u", "p", "wem", 1);
  const std::string plain = ChunkRow(1, 1, "c1", 10, PieceRow(1, 1, "a", 10, server));
  const std::string wrapped =
      "<list><more>" + ChunkRow(1, 1, "c1", 10, "<x>" + PieceRow(1, 1, "a", 10, "<y>" + server + "</y>") + "</x>") +
      "</more></list>";
  for (const std::string& chunks : {plain, wrapped}) {
    DownloadFileInfo info;
    ASSERT_TRUE(Walk(Reply(chunks), info));
    ASSERT_EQ(info.chunks.size(), 1u);
    ASSERT_EQ(info.chunks[0]->pieces.size(), 1u);
    EXPECT_EQ(info.chunks[0]->pieces[0]->servers.size(), 1u);
  }
}

TEST(DownloadInfoWalk, OnlyTheNamedPlacesAreRead) {
  DownloadFileInfo info;
  // Outside aDownload nothing is read; a reply with another root succeeds and reads nothing.
  ASSERT_TRUE(Walk("<aUpload><nResult>0</nResult><sMessage>x</sMessage><nFileNo>5</nFileNo></aUpload>", info));
  EXPECT_EQ(info.nFileNo, 0);
  EXPECT_EQ(info.sMessage, "");
  // A row directly inside aDownload is not a chunk.
  DownloadFileInfo other;
  ASSERT_TRUE(Walk("<aDownload><nResult>1</nResult>" + ChunkRow(1, 1, "h", 1, PieceRow(1, 1, "p", 1,
                   ServerRow("h", 1, "u", "p", "dak", 1))) + "</aDownload>", other));
  EXPECT_TRUE(other.chunks.empty());
}

TEST(DownloadInfoWalk, WrongTypesReadAsNumbersOfTheirDigits) {
  const std::string row = "<row><nChunkNo>x</nChunkNo><nOrder>-3</nOrder><sHash>h</sHash>"
                          "<nSize>99999999999999999999999</nSize><aRaid>" +
                          PieceRow(1, 1, "p", 1, ServerRow("h", 99999999, "u", "p", "dak", 1)) + "</aRaid></row>";
  DownloadFileInfo info;
  ASSERT_TRUE(Walk(Reply(row, "<nResult>1</nResult><nFileNo>-7</nFileNo>"), info));
  ASSERT_EQ(info.chunks.size(), 1u);
  EXPECT_EQ(info.chunks[0]->nNo, 0);
  EXPECT_EQ(info.chunks[0]->nOrder, -3);
  EXPECT_EQ(info.chunks[0]->nSize, INT64_MAX);
  EXPECT_EQ(info.chunks[0]->pieces[0]->servers[0]->nPort, 99999999);
}

TEST(DownloadInfoWalk, RequestWithoutRecordFails) {
  CDownloadInfo request;
  EXPECT_FALSE(request.Request(5, nullptr));
  ASSERT_TRUE(request.LoadXml("<aDownload><nResult>1</nResult></aDownload>"));
  EXPECT_FALSE(request.ParseInto(nullptr));
  EXPECT_FALSE(request.Parse());
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(DownloadInfoWalkDeathTest, NestedWrappersDoNotMultiplyTheReplyInMemory) {
  // Wrappers inside a list are looked through at the same level, so a hostile reply can nest them as deep as
  // the document allows. The walk keeps no element text across the levels: its memory stays near the reply's
  // size instead of the reply's size times the depth (about 480 MiB here).
  std::string xml = "<aDownload><nResult>1</nResult><aChunk>";
  for (int i = 0; i < 60; ++i) xml += "<x>";
  xml += std::string(8u << 20, 'a');
  for (int i = 0; i < 60; ++i) xml += "</x>";
  xml += "</aChunk></aDownload>";
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_DATA, &limit);
        limit.rlim_cur = 200u << 20;
        setrlimit(RLIMIT_DATA, &limit);
        CDownloadInfo request;
        DownloadFileInfo info;
        std::exit(request.LoadXml(xml) && request.ParseInto(&info) && info.chunks.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace

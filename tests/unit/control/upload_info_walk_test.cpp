/*
 * Walks upload registration replies into a caller's UploadFileInfo and checks which values arrive.
 * LoadXml must come first, then ParseInto fills the record and returns the verdict. The record and
 * the request object keep separate state: values the reply leaves empty or zero stay as they were
 * in the record, while the message and result in the request start afresh with each reply. The
 * last test covers the request address.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/upload_info.h"
#include "walk_support.h"

namespace {

using vesk::test::EncodedFields;
using vesk::test::ServerRow;

// The request object is new on each call but the record is the caller's, so a test can fill it
// beforehand and see what the walk leaves untouched.
bool Walk(const std::string& xml, UploadFileInfo& info) {
  CUploadInfo request;
  EXPECT_TRUE(request.LoadXml(xml)) << xml;
  return request.ParseInto(&info);
}

TEST(UploadInfoWalk, ReadsTheRegistration) {
  // nSize and nCount occur in several places, and the container decides which field they fill. The
  // sizes fit together: 5000 bytes in chunks of 2000 make 3 chunks, and 5 raid pieces of 400 make
  // up one chunk.
  const std::string xml =
      "<aUpload><nResult>1</nResult><sMessage>ok</sMessage><nFileNo>900</nFileNo><sName> name.bin </sName>"
      "<nSize>5000</nSize><aHash><sPartial>ph</sPartial><sFull>fh</sFull></aHash>"
      "<aChunk><nCount>3</nCount><nSize>2000</nSize></aChunk><aRaid><nCount>5</nCount><nSize>400</nSize></aRaid>"
      "<aServers>" +
      ServerRow("10.1.1.1", 21, "up", "pw", "wem", 4) + ServerRow("10.1.1.2", 2121, "up2", "pw2", "zor", 5) +
      "</aServers></aUpload>";
  UploadFileInfo info;
  ASSERT_TRUE(Walk(xml, info));
  EXPECT_EQ(info.nResult, 1);
  EXPECT_EQ(info.sMessage, "ok");
  EXPECT_EQ(info.nFileNo, 900);
  EXPECT_EQ(info.sName, "name.bin");
  EXPECT_EQ(info.nSize, 5000);
  EXPECT_EQ(info.sPartialHash, "ph");
  EXPECT_EQ(info.sFullHash, "fh");
  EXPECT_EQ(info.nChunkCount, 3);
  EXPECT_EQ(info.nChunkSize, 2000);
  EXPECT_EQ(info.nRaidCount, 5);
  EXPECT_EQ(info.nRaidSize, 400);
  EXPECT_EQ(info.nState.load(), 1);
  // This must be an ASSERT, as the lines below index both servers.
  ASSERT_EQ(info.servers.size(), 2u);
  EXPECT_EQ(info.servers[0]->sIp, "10.1.1.1");
  EXPECT_EQ(info.servers[0]->nPort, 21);
  EXPECT_EQ(info.servers[1]->sType, "zor");
  EXPECT_EQ(info.servers[1]->nServerNo, 5);
}

TEST(UploadInfoWalk, EmptyAndZeroValuesLeaveFieldsAlone) {
  UploadFileInfo info;
  info.sName = "kept";
  info.nSize = 77;
  info.nFileNo = 5;
  info.sPartialHash = "p";
  // Each value here is empty, blank, zero or negative, and none may replace what the record holds.
  // The blank name is trimmed to nothing first, and a raid count of -4 is treated like 0.
  ASSERT_TRUE(Walk("<aUpload><nResult>1</nResult><sName>  </sName><nSize>0</nSize><nFileNo>0</nFileNo>"
                   "<aHash><sPartial></sPartial></aHash><aChunk><nCount>0</nCount><nSize>0</nSize></aChunk>"
                   "<aRaid><nCount>-4</nCount></aRaid></aUpload>",
                   info));
  EXPECT_EQ(info.sName, "kept");
  EXPECT_EQ(info.nSize, 77);
  EXPECT_EQ(info.nFileNo, 5);
  EXPECT_EQ(info.sPartialHash, "p");
  EXPECT_EQ(info.nChunkCount, 0);
  EXPECT_EQ(info.nRaidCount, 0);
}

TEST(UploadInfoWalk, RefusalStillReadsTheRest) {
  UploadFileInfo info;
  // The verdict is false, yet the file number and servers that follow the message are still
  // stored. The generic walk of the status reports would have stopped at the message.
  EXPECT_FALSE(Walk("<aUpload><nResult>0</nResult><sMessage>file exists</sMessage><nFileNo>41</nFileNo>"
                    "<aServers>" + ServerRow("h", 21, "u", "p", "dak", 1) + "</aServers></aUpload>",
                    info));
  EXPECT_EQ(info.sMessage, "file exists");
  EXPECT_EQ(info.nFileNo, 41);
  EXPECT_EQ(info.servers.size(), 1u);
}

TEST(UploadInfoWalk, ServerRowsStandAlone) {
  // This row lacks nServerNo, the sixth value a server needs.
  const std::string five =
      "<row>" + EncodedFields({{"sIp", "a"}, {"nPort", "1"}, {"sId", "u"}, {"sPassword", "p"}, {"sType", "dak"}}) +
      "</row>";
  UploadFileInfo info;
  // The incomplete row comes first so that values kept from it could show up in the next one. The
  // third row is complete and is skipped only because it sits inside another element.
  ASSERT_TRUE(Walk("<aUpload><nResult>1</nResult><aServers>" + five + ServerRow("b", 2, "u", "p", "wem", 2) +
                       "<other>" + ServerRow("c", 3, "u", "p", "wem", 3) + "</other></aServers></aUpload>",
                   info));
  // The five-value row adds nothing and does not leak into the next; rows must be direct children.
  ASSERT_EQ(info.servers.size(), 1u);
  EXPECT_EQ(info.servers[0]->sIp, "b");
  EXPECT_EQ(info.servers[0]->nServerNo, 2);
}

TEST(UploadInfoWalk, OtherRootsAndMissingRecord) {
  UploadFileInfo info;
  // The 0 under a foreign root is not read, so it does not fail the reply, and the file number
  // stays 0.
  EXPECT_TRUE(Walk("<aDownload><nResult>0</nResult><nFileNo>3</nFileNo></aDownload>", info));
  EXPECT_EQ(info.nFileNo, 0);
  CUploadInfo request;
  EXPECT_FALSE(request.ParseInto(&info));  // nothing loaded
  // Without a record to fill, the request fails.
  EXPECT_FALSE(request.Request("n", "h", 1, nullptr));
}

TEST(UploadInfoWalk, EachReplyIsJudgedByItself) {
  // The request object is used again after a re-login: the second reply's message is its own.
  CUploadInfo request;
  UploadFileInfo first;
  ASSERT_TRUE(request.LoadXml("<aUpload><nResult>0</nResult><sMessage>login error</sMessage></aUpload>"));
  EXPECT_FALSE(request.ParseInto(&first));
  EXPECT_EQ(request.GetMessage(), "login error");
  UploadFileInfo second;
  ASSERT_TRUE(request.LoadXml("<aUpload><nResult>1</nResult><nFileNo>12</nFileNo></aUpload>"));
  EXPECT_TRUE(request.ParseInto(&second));
  EXPECT_EQ(request.GetMessage(), "");
  EXPECT_EQ(request.m_nResult, 1);
  ASSERT_TRUE(request.LoadXml("<aUpload><nFileNo>13</nFileNo></aUpload>"));
  EXPECT_TRUE(request.ParseInto(&second));
  // The 1 of the previous reply is gone. A reply that names no result leaves 0 here but still
  // passes, so m_nResult alone does not tell a refusal from a missing result.
  EXPECT_EQ(request.m_nResult, 0);
}

TEST(UploadInfoUrl, ReplacesAmpersandsAndEncodesValues) {
  // The ampersand in the name is replaced by "-" before encoding, so no %26 appears, while the
  // blank and the UTF-8 bytes are percent encoded. The hash argument goes into sHashPartial, and
  // sHash is sent empty.
  const std::string url = CUploadInfo::RequestUrl("a&b c\xed\x95\x9c.txt", "0123456789abcdef0123456789abcdef", 1234);
  EXPECT_EQ(url.substr(url.find('?')),
            "?sName=a-b%20c%ED%95%9C.txt&nSize=1234&sHash=&sHashPartial=0123456789abcdef0123456789abcdef");
}

}  // namespace

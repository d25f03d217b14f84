#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "api/session_state.h"
#include "control_fixture.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

using FileInfoTest = ControlTest;

constexpr const char* kDescribe = "/download/get_server_list2.php";
constexpr const char* kLogin = "/member/login_act.php";

TEST_F(FileInfoTest, SizeAndNameOfOneFileCostOneRequest) {
  Server().Seed(R"({"nFileNo": 501, "nName": "report 2026.pdf", "nSize": 123456789012, "chunks": []})");
  Server().Seed(R"({"nFileNo": 502, "nName": "other.txt", "nSize": 5, "chunks": []})");
  LoginUser();
  EXPECT_EQ(Vesk_GetDownloadFileSize(501), 123456789012LL);
  EXPECT_STREQ(Vesk_GetDownloadFileName(501), "report 2026.pdf");
  EXPECT_EQ(Vesk_GetDownloadFileSize(501), 123456789012LL);
  auto requests = Server().Requests(kDescribe);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/download/get_server_list2.php?nFileNo=501");
  // Another file replaces the cached one.
  EXPECT_STREQ(Vesk_GetDownloadFileName(502), "other.txt");
  EXPECT_EQ(Vesk_GetDownloadFileSize(501), 123456789012LL);
  EXPECT_EQ(Server().Requests(kDescribe).size(), 3u);
}

TEST_F(FileInfoTest, FileNumberZeroAnswersFromTheEmptyCache) {
  EXPECT_EQ(Vesk_GetDownloadFileSize(0), 0);
  EXPECT_STREQ(Vesk_GetDownloadFileName(0), "");
  EXPECT_TRUE(Server().Requests().empty());
}

TEST_F(FileInfoTest, FailuresAnswerZeroAndNull) {
  LoginUser();
  EXPECT_EQ(Vesk_GetDownloadFileSize(404), 0);  // "file not found"
  EXPECT_EQ(Vesk_GetDownloadFileName(404), nullptr);
  for (const char* fault : {R"({"path": "/download/get_server_list2.php", "kind": "garbage"})",
                            R"({"path": "/download/get_server_list2.php", "kind": "drop"})",
                            R"({"path": "/download/get_server_list2.php", "kind": "fail", "message": "busy"})"}) {
    Server().Seed(R"({"nFileNo": 77, "nName": "x", "nSize": 1, "chunks": []})");
    Server().Fault(fault);
    EXPECT_EQ(Vesk_GetDownloadFileName(77), nullptr) << fault;
  }
  // None of them was cached: the file is fetched again and found.
  EXPECT_STREQ(Vesk_GetDownloadFileName(77), "x");
  // Failed fetches never log in again.
  EXPECT_EQ(Server().Requests(kLogin).size(), 1u);
}

TEST_F(FileInfoTest, LoginErrorLogsInWithTheFallbackAccountOnce) {
  Server().Seed(R"({"nFileNo": 600, "nName": "again.bin", "nSize": 42, "chunks": []})");
  // Not logged in: the server answers "login error", the library logs in and asks again.
  EXPECT_EQ(Vesk_GetDownloadFileSize(600), 42);
  const auto requests = Server().Requests();
  ASSERT_EQ(Paths(requests), (std::vector<std::string>{kDescribe, kLogin, kDescribe}));
  EXPECT_EQ(requests[0].target, requests[2].target);
  EXPECT_TRUE(requests[2].cookie);
  // The fallback login is a full login: settings stored, library log open.
  EXPECT_EQ(g_settings.nCheckTime, 7);
  EXPECT_TRUE(g_libLog.IsOpen());
  EXPECT_EQ(std::string(ReadFile(g_libLog.GetPath())).find(ControlServer::kFallbackPassword), std::string::npos);
}

TEST_F(FileInfoTest, FailingReloginMakesOneFetch) {
  Server().Seed(R"({"nFileNo": 601, "nName": "never.bin", "nSize": 42, "chunks": []})");
  setenv("VESK_FALLBACK_PASSWORD", "not the password", 1);
  EXPECT_EQ(Vesk_GetDownloadFileName(601), nullptr);
  EXPECT_EQ(Paths(Server().Requests()), (std::vector<std::string>{kDescribe, kLogin}));
  // Without a configured fallback account nothing is sent for the login at all.
  Server().Reset();
  unsetenv("VESK_FALLBACK_ID");
  EXPECT_EQ(Vesk_GetDownloadFileSize(601), 0);
  EXPECT_EQ(Paths(Server().Requests()), (std::vector<std::string>{kDescribe}));
  // A second "login error" after the re-login is final.
  Server().Reset();
  setenv("VESK_FALLBACK_ID", ControlServer::kFallbackId, 1);
  setenv("VESK_FALLBACK_PASSWORD", ControlServer::kFallbackPassword, 1);
  Server().Fault(R"({"path": "/download/get_server_list2.php", "kind": "login_error", "count": 2})");
  EXPECT_EQ(Vesk_GetDownloadFileSize(601), 0);
  EXPECT_EQ(Paths(Server().Requests()), (std::vector<std::string>{kDescribe, kLogin, kDescribe}));
}

TEST_F(FileInfoTest, LongNamesAreCutAtACharacterBoundary) {
  // 254 ASCII bytes and then three-byte characters: 255 bytes would end inside the first of them.
  const std::string hangul = "\xed\x95\x9c";
  const std::string name = std::string(254, 'n') + hangul + hangul;
  Server().Seed("{\"nFileNo\": 700, \"nName\": " + JsonText(name) + ", \"nSize\": 1, \"chunks\": []}");
  const std::string exact = std::string(252, 'e') + hangul;  // 255 bytes: kept whole
  Server().Seed("{\"nFileNo\": 701, \"nName\": " + JsonText(exact) + ", \"nSize\": 1, \"chunks\": []}");
  LoginUser();
  const char* cut = Vesk_GetDownloadFileName(700);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(cut), std::string(254, 'n'));
  const char* whole = Vesk_GetDownloadFileName(701);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole), exact);
  EXPECT_EQ(std::strlen(whole), 255u);
}

}  // namespace
}  // namespace vesk::test

// The report requests and the re-login rule they share, against the local control server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "api/session_state.h"
#include "control/codec.h"
#include "control/put_error_log.h"
#include "control/put_result_download.h"
#include "control/upload_complete.h"
#include "control/upload_info.h"
#include "control/upload_state.h"
#include "control_fixture.h"

namespace vesk::test {
namespace {

using ReportTest = ControlTest;

constexpr const char* kDownloadResult = "/download/put_result.php";
constexpr const char* kLogin = "/member/login_act.php";

// Registers a file so that the upload reports have something to report on; its file number.
int64_t RegisterFile(const std::string& name) {
  // Needs a logged-in session. It uses EXPECT because gtest's ASSERT macros work only in functions
  // that return void; after a failure the number in info is returned all the same.
  UploadFileInfo info;
  CUploadInfo request;
  EXPECT_TRUE(request.Request(name, "0123456789abcdef0123456789abcdef", 1000, &info)) << request.GetMessage();
  return info.nFileNo;
}

TEST_F(ReportTest, ReloginRuleSendsTwoFetchesAroundOneLogin) {
  LoginUser();
  const int64_t fileNo = RegisterFile("relogin.bin");
  // Clears the record of the login and the registration only; the server still knows the file, so
  // the repeated report can succeed.
  Server().ForgetRequests();
  // The session is in fact valid. The fault answers one request with "login error", and the
  // repeated one gets the normal reply.
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "login_error"})");
  // The login of the rule only decides the retry: the process-wide settings and the library log stay as they are.
  g_settings.nCheckTime = 99;
  g_libLog.Close();
  CUploadState state;
  EXPECT_TRUE(state.Pause(fileNo));
  // The fallback login made for a file's size or name does store the settings and open the log;
  // the one made for a report must do neither.
  EXPECT_EQ(g_settings.nCheckTime, 99);
  EXPECT_FALSE(g_libLog.IsOpen());
  const auto requests = Server().Requests();
  const std::string target = "/upload/put_status.php?nFileNo=" + std::to_string(fileNo) + "&emStatus=P";
  // The order is report, login, then the identical report once more.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, target);
  EXPECT_EQ(requests[1].Path(), kLogin);
  EXPECT_EQ(requests[2].target, target);
  // The login sent the fallback account.
  const std::string json = Server().RequestsJson(kLogin);
  // The id travels encoded and then percent-encoded, so the search text is built in the same two
  // steps.
  EXPECT_NE(json.find(PercentEncode(EncodeValue(ControlServer::kFallbackId, CodecKey()))), std::string::npos);
}

TEST_F(ReportTest, FailingReloginMakesOneFetch) {
  // The server refuses the fallback login, so the report is not repeated and two requests remain:
  // the report and the login.
  setenv("VESK_FALLBACK_PASSWORD", "wrong", 1);
  CUploadState state;
  EXPECT_FALSE(state.Resume(5));  // not logged in: "login error"
  auto requests = Server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/upload/put_status.php?nFileNo=5&emStatus=U");
  EXPECT_EQ(requests[1].Path(), kLogin);
  // Any other refusal, and a reply that is not XML, never log in.
  Server().Reset();
  // One letter more than "login error": the text is compared whole, so this counts as an ordinary
  // refusal.
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "fail", "message": "login errors"})");
  EXPECT_FALSE(state.Resume(5));
  EXPECT_EQ(state.GetMessage(), "login errors");
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "garbage"})");
  EXPECT_FALSE(state.Resume(5));
  // The reset above emptied the record, so this covers both the near-miss text and the reply that
  // is not XML.
  EXPECT_EQ(Server().Requests(kLogin).size(), 0u);
}

TEST_F(ReportTest, StatusReports) {
  LoginUser();
  const int64_t fileNo = RegisterFile("status.bin");
  Server().ForgetRequests();
  CUploadState state;
  EXPECT_TRUE(state.CompleteOrFailed(fileNo, false));
  EXPECT_TRUE(state.Pause(fileNo));
  EXPECT_TRUE(state.Resume(fileNo));
  EXPECT_TRUE(state.CompleteOrFailed(fileNo, true));
  // File number 0 is refused without a request, which is why the list below has four entries for
  // five calls.
  EXPECT_FALSE(state.Pause(0));
  const std::string base = "/upload/put_status.php?nFileNo=" + std::to_string(fileNo) + "&emStatus=";
  // A failed upload sends F, a pause P, a resume U and a completed upload Y, in the order of the
  // calls.
  EXPECT_EQ(Targets(Server().Requests()),
            (std::vector<std::string>{base + "F", base + "P", base + "U", base + "Y"}));
  // Refused by the server: false with its reason.
  EXPECT_FALSE(state.Pause(999999));
  EXPECT_EQ(state.GetMessage(), "file not found");
}

TEST_F(ReportTest, DownloadResultReportsAreNotRepeated) {
  Server().Seed(R"({"nFileNo": 88, "nName": "d.bin", "nSize": 1, "chunks": []})");
  LoginUser();
  Server().ForgetRequests();
  // One object makes all the calls, because it is what remembers the last delivered outcome.
  CPutResultDownload result;
  const int32_t logNo = result.StartReport(88);
  ASSERT_GT(logNo, 0);
  // The sign of the first argument picks the word sent: 0 gives FAL, a negative value such as -5
  // or -1 gives PAZ, and a positive one such as 3 gives CPL.
  EXPECT_TRUE(result.ResultReport(0, 88, logNo, 1, 2, 3));
  EXPECT_TRUE(result.ResultReport(0, 88, logNo, 1, 2, 3));  // the same outcome again: not sent
  EXPECT_TRUE(result.ResultReport(-5, 88, logNo, 4, 5, 6));
  // Reporting the resume clears the remembered outcome; without that, the next PAZ would be taken
  // for a repeat and dropped.
  EXPECT_TRUE(result.ResumeReport(88, logNo));
  EXPECT_TRUE(result.ResultReport(-1, 88, logNo, 7, 8, 9));  // sent again after the resume
  // A repeat that is not sent still returns true, as its outcome has already been delivered.
  EXPECT_TRUE(result.ResultReport(-1, 88, logNo, 7, 8, 9));
  EXPECT_TRUE(result.ResultReport(3, 88, logNo, 10, 11, 12));
  const std::string base = "/download/put_result.php?nFileNo=88";
  const std::string log = "&nLogNo=" + std::to_string(logNo);
  // Eight calls make six requests. The addresses are compared as whole strings, so parameter order
  // counts: a resume puts nLogNo before emResult, an outcome puts it after.
  EXPECT_EQ(Targets(Server().Requests()),
            (std::vector<std::string>{
                base + "&emResult=ING",
                base + "&emResult=FAL" + log + "&nDakByte=1&nWemByte=2&nZorByte=3",
                base + "&emResult=PAZ" + log + "&nDakByte=4&nWemByte=5&nZorByte=6",
                base + log + "&emResult=ING",
                base + "&emResult=PAZ" + log + "&nDakByte=7&nWemByte=8&nZorByte=9",
                base + "&emResult=CPL" + log + "&nDakByte=10&nWemByte=11&nZorByte=12",
            }));
}

TEST_F(ReportTest, UndeliveredResultIsSentAgain) {
  LoginUser();
  Server().ForgetRequests();
  CPutResultDownload result;
  Server().FixedReply(kDownloadResult, "<aDownload><nResult>1</nResult><sMessage>ok</sMessage></aDownload>");
  EXPECT_EQ(result.StartReport(89), -1);  // the server gave no log number
  // The first report below meets the dropped connection, the second the fixed reply.
  Server().Fault(R"({"path": "/download/put_result.php", "kind": "drop"})");
  Server().FixedReply(kDownloadResult, "<aDownload><nResult>1</nResult><sMessage>ok</sMessage></aDownload>");
  // An outcome is remembered only once it is delivered. The dropped report returns false and
  // leaves nothing behind, so the same call goes out again; the third finds it delivered and sends
  // nothing.
  EXPECT_FALSE(result.ResultReport(0, 89, -1, 0, 0, 0));
  EXPECT_TRUE(result.ResultReport(0, 89, -1, 0, 0, 0));
  EXPECT_TRUE(result.ResultReport(0, 89, -1, 0, 0, 0));
  const auto requests = Server().Requests(kDownloadResult);
  // The start, the dropped report and its repetition. The dropped one counts because the server
  // records a request before it cuts the connection.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, requests[2].target);
  // With no log number from the server, the -1 is sent as it is.
  EXPECT_EQ(requests[2].target, "/download/put_result.php?nFileNo=89&emResult=FAL&nLogNo=-1&nDakByte=0&nWemByte=0"
                                "&nZorByte=0");
  // A refused report is not delivered either.
  Server().Fault(R"({"path": "/download/put_result.php", "kind": "fail", "message": "no"})");
  // The outcome 1 differs from the delivered 0, so this report is really sent and meets the
  // refusal.
  EXPECT_FALSE(result.ResultReport(1, 89, -1, 0, 0, 0));
  EXPECT_EQ(result.GetMessage(), "no");
}

TEST_F(ReportTest, UploadCompletionForms) {
  LoginUser();
  const int64_t fileNo = RegisterFile("forms.bin");
  Server().ForgetRequests();
  const std::string file = std::to_string(fileNo);
  CUploadComplete complete;
  // The first two arguments choose the form. With 1 and 1 the address names chunk, raid and
  // server; with -1 first it drops raid and server but keeps the chunk; with -1 twice only file
  // and hash are left.
  complete.Report(1, 1, "0123456789abcdef0123456789abcdef", fileNo, 200, "wem", 7);
  // Read before the next call, while the first report is still the latest one. Unlike the targets
  // below, this address includes the scheme, host and port.
  EXPECT_EQ(complete.m_strUrl, CXmlParser::BaseUrl() + "/upload/put_result.php?nFileNo=" + file +
                                   "&nChunkOrder=1&nRaidOrder=1&emServerType=wem&nServerNo=7"
                                   "&sHash=0123456789abcdef0123456789abcdef&nSize=200");
  complete.Report(-1, 1, "aaaabbbbccccddddaaaabbbbccccdddd", fileNo, 1000, "", 0);
  complete.Report(-1, -1, "ffffeeeeddddccccffffeeeeddddcccc", fileNo, 0, "", 0);
  EXPECT_EQ(Targets(Server().Requests()),
            (std::vector<std::string>{
                "/upload/put_result.php?nFileNo=" + file +
                    "&nChunkOrder=1&nRaidOrder=1&emServerType=wem&nServerNo=7"
                    "&sHash=0123456789abcdef0123456789abcdef&nSize=200",
                "/upload/put_result.php?nFileNo=" + file + "&nChunkOrder=1&&sHash=aaaabbbbccccddddaaaabbbbccccdddd"
                                                             "&nSize=1000",
                "/upload/put_result.php?nFileNo=" + file + "&sHash=ffffeeeeddddccccffffeeeeddddcccc",
            }));
  // A report the server refuses fails with its reason.
  EXPECT_FALSE(complete.Report(-1, -1, "x", 999999, 0, "", 0));
  EXPECT_EQ(complete.GetMessage(), "file not found");
}

TEST_F(ReportTest, UploadRegistration) {
  LoginUser();
  Server().ForgetRequests();
  UploadFileInfo info;
  CUploadInfo request;
  // Each special character tests its own rule: "&" is replaced by "-", the space becomes %20, the
  // three-byte character %ED%95%9C, "+" becomes %2B and "%" becomes %25. The hex escape ends at
  // "+" because that is not a hex digit.
  const std::string name = "a&b c\xed\x95\x9c+%.bin";
  ASSERT_TRUE(request.Request(name, "0123456789abcdef0123456789abcdef", 10485760, &info)) << request.GetMessage();
  const auto requests = Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The hash passed in goes out as sHashPartial, while sHash is sent empty.
  EXPECT_EQ(requests[0].target,
            "/upload/get_server_list.php?sName=a-b%20c%ED%95%9C%2B%25.bin&nSize=10485760&sHash="
            "&sHashPartial=0123456789abcdef0123456789abcdef");
  EXPECT_GT(info.nFileNo, 0);
  EXPECT_EQ(info.sName, "a-b c\xed\x95\x9c+%.bin");  // as the server registered it
  EXPECT_EQ(info.nSize, 10485760);
  EXPECT_EQ(info.sPartialHash, "0123456789abcdef0123456789abcdef");
  EXPECT_GT(info.nChunkCount, 0);
  EXPECT_GT(info.nRaidCount, 0);
  // An assertion and not an expectation, since the lines below use the first entry.
  ASSERT_EQ(info.servers.size(), 1u);
  EXPECT_EQ(info.servers[0]->sType, "wem");
  EXPECT_EQ(info.servers[0]->sIp, "127.0.0.1");
  EXPECT_EQ(info.servers[0]->nPort, 2121);
  EXPECT_EQ(info.servers[0]->sId, "upuser");
  EXPECT_EQ(info.servers[0]->sPassword, "uppass");
  EXPECT_EQ(info.servers[0]->nServerNo, 7);
  // The same file again is refused with its number.
  UploadFileInfo again;
  CUploadInfo second;
  EXPECT_FALSE(second.Request(name, "0123456789abcdef0123456789abcdef", 10485760, &again));
  EXPECT_TRUE(again.sMessage == "file uploading" || again.sMessage == "file exists") << again.sMessage;
  // A refused registration still fills in the message and the file number, which lets the caller
  // find the existing upload.
  EXPECT_EQ(again.nFileNo, info.nFileNo);
}

}  // namespace
}  // namespace vesk::test

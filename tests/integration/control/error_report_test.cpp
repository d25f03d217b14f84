/*
 * Checks what error reports and full log uploads look like on the wire. A test fills an
 * ErrorRecord or writes a log file, calls SendErrorReport or UploadFullLog, and then asks the
 * local server which requests arrived. Where a report needs a session, the test logs in first and
 * then clears the request list, so that the counts cover the report alone. The tests without a
 * login rely on the fixture having dropped all cookies.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "control/codec.h"
#include "control/error_report.h"
#include "control_fixture.h"
#include "log/file_log.h"
#include "platform/paths.h"

namespace vesk::test {
namespace {

using ErrorReportTest = ControlTest;

constexpr const char* kErrorLog = "/error/put_error_log.php";
constexpr const char* kFullLog = "/error/put_error_log_full.php";

// The part decides the category in the report and the code its sCode: in the tests below 4 arrives
// as F4 and 13 as R1.
ErrorRecord Record(int32_t part, int64_t serverNo, int64_t fileNo, int32_t code, const std::string& description) {
  ErrorRecord record;
  record.nPart = part;
  record.SetError(serverNo, fileNo, code, description);
  return record;
}

TEST_F(ErrorReportTest, SendsTheRecordWithEncodedTexts) {
  LoginUser();
  Server().ForgetRequests();
  const ErrorRecord record =
      Record(kErrorPartDownload, 12, 3456, 4, "RETR 5a/5a1b_100 failed: 550 No such file & more");
  EXPECT_TRUE(SendErrorReport(record, true));
  const auto requests = Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compares the whole target, so the order of the parameters counts as well. Spaces travel as %20
  // here, not as the + of the posted log, and Korean text as its UTF-8 bytes. sMessage is not
  // among the values given to the record, while sDescription is.
  EXPECT_EQ(requests[0].target,
            "/error/put_error_log.php?nServerNo=12&nFileNo=3456&emPart=vesk&sCategory=download&sCode=F4"
            "&sMessage=FTP%20%EB%8B%A4%EC%9A%B4%EB%A1%9C%EB%93%9C%20%EC%8B%A4%ED%8C%A8"
            "&sDescription=RETR%205a%2F5a1b_100%20failed%3A%20550%20No%20such%20file%20%26%20more");
  // The server read every value back as it was meant.
  const std::string state = Server().Admin("GET", "/_admin/state");
  EXPECT_NE(state.find("No such file & more"), std::string::npos) << state.substr(0, 2000);
}

TEST_F(ErrorReportTest, SuppressedReportsSendNothing) {
  LoginUser();
  Server().ForgetRequests();
  ErrorRecord record;
  record.SetError(1, 2, 4, "x");
  // A suppressed report returns true like a delivered one, so the empty request list at the end is
  // the real proof. Each call has its own reason: the false flag, code 21, an empty description
  // and last the shared write kind.
  EXPECT_TRUE(SendErrorReport(record, false));
  record.SetError(1, 2, 21, "x");
  EXPECT_TRUE(SendErrorReport(record, true));
  record.SetError(1, 2, 4, "");
  EXPECT_TRUE(SendErrorReport(record, true));
  record.SetError(1, 2, 7, "CFileWriter::m_plFile Write 112", ErrorKind::kSharedWrite);
  EXPECT_TRUE(SendErrorReport(record, true));
  EXPECT_TRUE(Server().Requests().empty());
}

TEST_F(ErrorReportTest, FailuresAndRelogin) {
  // There is no LoginUser here on purpose: the first attempt must be turned away for want of a
  // session.
  const ErrorRecord record = Record(kErrorPartUpload, 0, 9, 13, "put_result failed");
  // Not logged in: login error, fallback login, the same report again.
  EXPECT_TRUE(SendErrorReport(record, true));
  const auto requests = Server().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Path(), kErrorLog);
  EXPECT_EQ(requests[1].Path(), "/member/login_act.php");
  // The retry repeats the first target unchanged.
  EXPECT_EQ(requests[2].target, requests[0].target);
  EXPECT_NE(requests[0].target.find("&sCategory=upload&sCode=R1&"), std::string::npos);
  // The fallback session from above still holds, so false now comes from the planted reply, first
  // a refusal and then one that can't be read.
  Server().Fault(R"({"path": "/error/put_error_log.php", "kind": "fail", "message": "full"})");
  EXPECT_FALSE(SendErrorReport(record, true));
  Server().Fault(R"({"path": "/error/put_error_log.php", "kind": "garbage"})");
  EXPECT_FALSE(SendErrorReport(record, true));
}

TEST_F(ErrorReportTest, FullLogIsPostedFormEncodedUpToAZeroByte) {
  const std::string path = platform::JoinPath(m_strLogDir, "DownloadLog.txt");
  CFileLog log;
  ASSERT_TRUE(log.Open(path, false));
  // Write returns the line as it went to the file, which lets the expected body be built from it.
  const std::string line1 = log.Write("CDownload() start & go");
  const std::string line2 = log.Write("100% done");
  log.Close();
  std::string contents = ReadFile(path);
  // The length is given because the literal starts with a zero byte, where a plain string
  // conversion would stop: one zero and ten characters make 11.
  ASSERT_TRUE(WriteFile(path, contents + std::string("\0after zero", 11)));

  UploadFullLog(log, 4242);
  const auto requests = Server().Requests(kFullLog);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].server, "log");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kFullLog);
  const std::string body = Server().RequestBody(requests[0].id);
  // Each line ending arrives as %0d%0a, and the body ends before the zero byte.
  EXPECT_EQ(body, "nFileNo=4242&sCategory=download_old&sContents=" + FormEncode(line1) + "%0d%0a" +
                      FormEncode(line2) + "%0d%0a");
  // Spelled out by hand, since the comparison above runs FormEncode itself and would not notice a
  // change in it.
  EXPECT_NE(body.find("CDownload%28%29+start+%26+go%0d%0a"), std::string::npos) << body;
  EXPECT_EQ(body.find("after"), std::string::npos);
  // The text listing carries no headers, so the content type and user agent are looked up in the
  // JSON one.
  const std::string json = Server().RequestsJson(kFullLog);
  EXPECT_NE(json.find("application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_NE(json.find("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; InfoPath.2;"), std::string::npos);
}

TEST_F(ErrorReportTest, FullLogWithoutFileOrServerIsSilent) {
  CFileLog never;
  UploadFullLog(never, 1);  // no path
  CFileLog gone;
  const std::string path = platform::JoinPath(m_strLogDir, "gone.txt");
  // Opening creates the file and gives the log its path; the log keeps that path after the file is
  // deleted.
  ASSERT_TRUE(gone.Open(path, false));
  gone.Close();
  platform::DeleteFile(path);
  UploadFullLog(gone, 1);  // file missing
  EXPECT_TRUE(Server().Requests().empty());
  // Nobody listening: the failure is swallowed.
  CFileLog log;
  ASSERT_TRUE(log.Open(path, false));
  log.Write("line");
  log.Close();
  // Overrides the port set by the fixture, so it has to be put back before the last case.
  setenv("VESK_LOG_POST_PORT", "1", 1);
  UploadFullLog(log, 1);
  EXPECT_TRUE(Server().Requests().empty());
  // An empty log is still posted.
  setenv("VESK_LOG_POST_PORT", std::to_string(Server().LogPort()).c_str(), 1);
  // The upload reads the file and not what the log wrote earlier, so emptying the file gives an
  // empty sContents.
  ASSERT_TRUE(WriteFile(path, ""));
  UploadFullLog(log, 2);
  const auto requests = Server().Requests(kFullLog);
  // Just one request: the three calls before it sent nothing, and file number 2 tells this one
  // from them.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Server().RequestBody(requests[0].id), "nFileNo=2&sCategory=download_old&sContents=");
}

}  // namespace
}  // namespace vesk::test

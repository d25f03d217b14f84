// Request URLs of the reports and the error-report rules; the exchanges themselves are tested against the
// local control server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "control/download_info.h"
#include "control/error_report.h"
#include "control/put_result_download.h"
#include "control/upload_complete.h"
#include "control/upload_state.h"

namespace {

// Points the control address at a fixed host and port, since the URL functions read it from the
// environment. The variables belong to the whole process, so TearDown removes them for the tests
// that follow, some of which need the host to be empty.
class ReportUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VESK_CONTROL_HOST", "control.test", 1);
    setenv("VESK_CONTROL_PORT", "8080", 1);
  }
  void TearDown() override {
    unsetenv("VESK_CONTROL_HOST");
    unsetenv("VESK_CONTROL_PORT");
  }
};

TEST_F(ReportUrl, DownloadReports) {
  // 9007199254740993 is 2 to the power 53 plus 1, which a double cannot hold, so a detour through
  // floating point would change the last digit.
  EXPECT_EQ(CDownloadInfo::RequestUrl(9007199254740993LL),
            "http://control.test:8080/download/get_server_list2.php?nFileNo=9007199254740993");
  EXPECT_EQ(CPutResultDownload::StartUrl(12), "http://control.test:8080/download/put_result.php?nFileNo=12&emResult=ING");
  // The sign of the first argument picks the result word: negative gives PAZ, 0 gives FAL and
  // positive gives CPL. A log number of -1 is written out like any other.
  EXPECT_EQ(CPutResultDownload::ResultUrl(-5, 12, -1, 1, 2, 3),
            "http://control.test:8080/download/put_result.php?nFileNo=12&emResult=PAZ&nLogNo=-1&nDakByte=1"
            "&nWemByte=2&nZorByte=3");
  EXPECT_NE(CPutResultDownload::ResultUrl(0, 1, 1, 0, 0, 0).find("emResult=FAL"), std::string::npos);
  EXPECT_NE(CPutResultDownload::ResultUrl(3, 1, 1, 0, 0, 0).find("emResult=CPL"), std::string::npos);
  // The log number is above the 32-bit range and must not be cut.
  EXPECT_EQ(CPutResultDownload::ResumeUrl(12, 5000000000LL),
            "http://control.test:8080/download/put_result.php?nFileNo=12&nLogNo=5000000000&emResult=ING");
}

TEST_F(ReportUrl, UploadReports) {
  // The raid order is the first argument and the chunk order the second, the reverse of their
  // order in the URL.
  EXPECT_EQ(CUploadComplete::ReportUrl(2, 1, "ab12", 77, 1024, "wem", 9),
            "http://control.test:8080/upload/put_result.php?nFileNo=77&nChunkOrder=1&nRaidOrder=2&emServerType=wem"
            "&nServerNo=9&sHash=ab12&nSize=1024");
  // A raid order of -1 makes this a report on a whole chunk: the raid order, the server type and
  // the server number are left out although the last two were passed.
  EXPECT_EQ(CUploadComplete::ReportUrl(-1, 3, "cd34", 77, 5120, "dak", 9),
            "http://control.test:8080/upload/put_result.php?nFileNo=77&nChunkOrder=3&&sHash=cd34&nSize=5120");
  // With both orders at -1 the report is about the whole file and carries the file number and the
  // hash.
  EXPECT_EQ(CUploadComplete::ReportUrl(-1, -1, "a b&c", 77, 0, "", 0),
            "http://control.test:8080/upload/put_result.php?nFileNo=77&sHash=a%20b%26c");
  for (char status : {'Y', 'F', 'P', 'U'}) {
    EXPECT_EQ(CUploadState::StatusUrl(5, status),
              std::string("http://control.test:8080/upload/put_status.php?nFileNo=5&emStatus=") + status);
  }
  // File number 0 sends nothing (there is no server at control.test).
  CUploadState state;
  EXPECT_FALSE(state.CompleteOrFailed(0, true));
  EXPECT_FALSE(state.Pause(0));
  EXPECT_FALSE(state.Resume(0));
}

TEST_F(ReportUrl, ErrorReport) {
  ErrorRecord record;
  record.nPart = kErrorPartUpload;
  record.SetError(-1, 55, 9, "stopped by host & user");
  // SetError took this message from the table by code 9; the caller supplied only the description.
  // It is spelled as UTF-8 bytes, the same ones that appear percent encoded in the URL below.
  EXPECT_EQ(record.strMessage, "\xec\x82\xac\xec\x9a\xa9\xec\x9e\x90 \xec\xa4\x91\xec\xa7\x80");  // "사용자 중지"
  EXPECT_EQ(ErrorReportUrl(record),
            "http://control.test:8080/error/put_error_log.php?nServerNo=-1&nFileNo=55&emPart=vesk&sCategory=upload"
            "&sCode=F9&sMessage=%EC%82%AC%EC%9A%A9%EC%9E%90%20%EC%A4%91%EC%A7%80"
            "&sDescription=stopped%20by%20host%20%26%20user");
  // A part that is neither upload nor download has an empty category.
  record.nPart = 7;
  EXPECT_EQ(ErrorCategory(record), "");
  record.nPart = kErrorPartDownload;
  EXPECT_EQ(ErrorCategory(record), "download");
}

TEST(ErrorReportRules, WhatIsNeverSent) {
  struct Case {
    const char* name;
    int code;
    const char* description;
    bool flag;
    bool wanted;
    // The default lets the rows that do not depend on the kind leave it out.
    ErrorKind kind = ErrorKind::kOther;
  };
  // A report needs the flag, a description and a code from 1 to 20, and its kind must not be a
  // shared write. Most refused rows break just one of these conditions, so a failure points to the
  // rule that changed.
  const Case cases[] = {
      {"ordinary", 4, "piece failed", true, true},
      {"last code", 20, "x", true, true},
      {"flag off", 4, "piece failed", false, false},
      {"empty description", 4, "", true, false},
      {"code 0", 0, "x", true, false},
      {"code 21", 21, "x", true, false},
      {"negative code", -3, "x", true, false},
      {"shared write", 7, "CFileWriter m_plFile Write failed", true, false, ErrorKind::kSharedWrite},
      {"shared write, any text", 4, "piece failed", true, false, ErrorKind::kSharedWrite},
      // The kind decides, not the text.
      {"the text alone", 7, "none res:m_plFile Write", true, true},
      {"missing piece", 4, "x", true, true, ErrorKind::kMissingPiece},
  };
  for (const Case& c : cases) {
    ErrorRecord record;
    record.SetError(1, 2, c.code, c.description, c.kind);
    EXPECT_EQ(ErrorReportWanted(record, c.flag), c.wanted) << c.name;
    // A report that is not wanted counts as done: no request (nothing listens at the empty host) and true.
    if (!c.wanted) {
      EXPECT_TRUE(SendErrorReport(record, c.flag)) << c.name;
    }
  }
}

TEST(FullLog, BodyIsFormEncodedAndCutAtZero) {
  // The length 13 keeps the zero byte and "tail" in the input, and the body must end before them.
  // Form encoding differs from the URLs above: a blank becomes "+" rather than %20, and the hex
  // digits are lower case.
  EXPECT_EQ(FullLogBody(42, std::string("a b\r\nc&d\0tail", 13)),
            "nFileNo=42&sCategory=download_old&sContents=a+b%0d%0ac%26d");
  EXPECT_EQ(FullLogBody(1, ""), "nFileNo=1&sCategory=download_old&sContents=");
  setenv("VESK_CONTROL_HOST", "logs.test", 1);
  // The port variable is removed first, because a value left in the environment would add a port
  // to the expected URL. The log address has a port variable of its own.
  unsetenv("VESK_LOG_POST_PORT");
  EXPECT_EQ(FullLogUrl(), "http://logs.test/error/put_error_log_full.php");
  setenv("VESK_LOG_POST_PORT", "8081", 1);
  EXPECT_EQ(FullLogUrl(), "http://logs.test:8081/error/put_error_log_full.php");
  unsetenv("VESK_LOG_POST_PORT");
  unsetenv("VESK_CONTROL_HOST");
}

}  // namespace

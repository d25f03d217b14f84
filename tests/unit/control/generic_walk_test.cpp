// The generic reply walk shared by the status reports, and the walks of the other reports.
#include <gtest/gtest.h>

#include <string>

#include "control/put_error_log.h"
#include "control/put_result_download.h"
#include "control/upload_complete.h"
#include "control/upload_state.h"
#include "control/xml_parser.h"

namespace {

// One reply and what the walk must leave behind: ok is the return value of Parse, result and
// message are what the request object holds afterwards.
struct WalkCase {
  const char* name;
  const char* xml;
  bool ok;
  int result;
  const char* message;
};

// The verdict falls when sMessage is reached: a result of 0 at that moment fails the reply. This
// is why "message before result" fails with result 0 although nResult 1 follows, and why a result
// of 0 without a message passes. An unreadable number counts as 0, so "abc" fails like a refusal,
// while "3x" reads as 3. Only direct children of a known root count, so a container nested in
// another one is skipped along with its values.
const WalkCase kGenericCases[] = {
    {"success", "<aDownload><nResult>1</nResult><sMessage>ok</sMessage></aDownload>", true, 1, "ok"},
    {"refused", "<aDownload><nResult>0</nResult><sMessage>ok</sMessage></aDownload>", false, 0, "ok"},
    {"upload root", "<aUpload><nResult>7</nResult><sMessage>fine</sMessage></aUpload>", true, 7, "fine"},
    {"message without result", "<aUpload><sMessage>login error</sMessage></aUpload>", false, 0, "login error"},
    {"message before result", "<aUpload><sMessage>early</sMessage><nResult>1</nResult></aUpload>", false, 0,
     "early"},
    {"result 0 without message", "<aUpload><nResult>0</nResult></aUpload>", true, 0, ""},
    {"unknown root", "<aOther><nResult>0</nResult><sMessage>x</sMessage></aOther>", true, 0, ""},
    {"blanks and line ends", "<aUpload>\n  <nResult>  42\n</nResult>\r\n<sMessage> ok </sMessage></aUpload>", true,
     42, "ok"},
    {"not a number", "<aUpload><nResult>abc</nResult><sMessage>m</sMessage></aUpload>", false, 0, "m"},
    {"leading digits", "<aUpload><nResult>3x</nResult><sMessage>m</sMessage></aUpload>", true, 3, "m"},
    {"huge number saturates", "<aUpload><nResult>99999999999999999999</nResult><sMessage>m</sMessage></aUpload>",
     true, 2147483647, "m"},
    {"nested result is not read", "<aUpload><aBox><nResult>1</nResult></aBox><sMessage>m</sMessage></aUpload>",
     false, 0, "m"},
    {"container inside container", "<aUpload><aDownload><nResult>0</nResult><sMessage>m</sMessage></aDownload>"
     "</aUpload>", true, 0, ""},
};

TEST(GenericWalk, ReadsResultAndMessage) {
  for (const WalkCase& c : kGenericCases) {
    // A new object for each case keeps one reply's result and message from reaching the next.
    CUploadState request;
    ASSERT_TRUE(request.LoadXml(c.xml)) << c.name;
    EXPECT_EQ(request.Parse(), c.ok) << c.name;
    EXPECT_EQ(request.m_nResult, c.result) << c.name;
    EXPECT_EQ(request.GetMessage(), c.message) << c.name;
  }
}

TEST(GenericWalk, ParseWithoutDocumentFailsAndEachParseStartsAfresh) {
  CUploadState request;
  EXPECT_FALSE(request.Parse());
  ASSERT_TRUE(request.LoadXml("<aUpload><nResult>1</nResult><sMessage>ok</sMessage></aUpload>"));
  EXPECT_TRUE(request.Parse());
  // A reply that names no result is read as if the result were 0, not as the previous reply's.
  ASSERT_TRUE(request.LoadXml("<aUpload><sMessage>login error</sMessage></aUpload>"));
  EXPECT_FALSE(request.Parse());
  EXPECT_EQ(request.GetMessage(), "login error");
  // A failed load also drops the document loaded before it. Otherwise the next Parse would judge
  // the old reply again.
  EXPECT_FALSE(request.LoadXml("not xml"));
  EXPECT_FALSE(request.Parse());
}

// Completion reports and error reports: an nResult of 0 fails the report but the walk goes on.
template <typename Request>
void CheckMarkingWalk() {
  struct Case {
    const char* xml;
    bool ok;
    const char* message;
  };
  // Here nResult decides wherever it stands: the third reply fails although its message comes
  // first, and the fourth passes because no nResult says 0. In the generic walk above, both of
  // these orders have the opposite cause or outcome: a message without a result fails there.
  const Case cases[] = {
      {"<aUpload><nResult>1</nResult><sMessage>ok</sMessage></aUpload>", true, "ok"},
      {"<aError><nResult>0</nResult><sMessage>bad</sMessage></aError>", false, "bad"},
      {"<aDownload><sMessage>before</sMessage><nResult>0</nResult></aDownload>", false, "before"},
      {"<aError><sMessage>no result</sMessage></aError>", true, "no result"},
      {"<aOther><nResult>0</nResult></aOther>", true, ""},
  };
  for (const Case& c : cases) {
    Request request;
    ASSERT_TRUE(request.LoadXml(c.xml)) << c.xml;
    EXPECT_EQ(request.Parse(), c.ok) << c.xml;
    EXPECT_EQ(request.GetMessage(), c.message) << c.xml;
  }
  // The failure mark belongs to one reply: the next reply is judged by itself.
  Request request;
  // The failing reply has to come first on the same object, since only then would a mark that is
  // never reset show up in the second Parse.
  ASSERT_TRUE(request.LoadXml("<aError><nResult>0</nResult><sMessage>login error</sMessage></aError>"));
  EXPECT_FALSE(request.Parse());
  ASSERT_TRUE(request.LoadXml("<aError><nResult>1</nResult><sMessage>ok</sMessage></aError>"));
  EXPECT_TRUE(request.Parse());
}

TEST(ReportWalk, UploadCompleteMarksFailureAndGoesOn) { CheckMarkingWalk<CUploadComplete>(); }
TEST(ReportWalk, ErrorLogMarksFailureAndGoesOn) { CheckMarkingWalk<CPutErrorLog>(); }

// These replies follow the generic rule that a message met while the result is 0 fails, with
// nLogNo read along the way.
TEST(ReportWalk, DownloadResultReadsLogNumber) {
  CPutResultDownload request;
  ASSERT_TRUE(request.LoadXml("<aDownload><nResult>1</nResult><nLogNo> 77 </nLogNo><sMessage>ok</sMessage>"
                              "</aDownload>"));
  EXPECT_TRUE(request.Parse());
  EXPECT_EQ(request.m_nLogNo, 77);
  // An "aUpload" root is not read by the download reports.
  ASSERT_TRUE(request.LoadXml("<aUpload><nResult>0</nResult><nLogNo>5</nLogNo><sMessage>x</sMessage></aUpload>"));
  EXPECT_TRUE(request.Parse());
  // The 77 is left over from the first reply. Parse does not clear the log number, so a caller
  // that reuses the object can see an older one.
  EXPECT_EQ(request.m_nLogNo, 77);
  ASSERT_TRUE(request.LoadXml("<aDownload><nLogNo>9</nLogNo><sMessage>refused</sMessage><nLogNo>10</nLogNo>"
                              "</aDownload>"));
  EXPECT_FALSE(request.Parse());
  // The walk stops at the message because no result came before it, so the second nLogNo, 10, is
  // not reached and 9 stays.
  EXPECT_EQ(request.m_nLogNo, 9);
  EXPECT_EQ(request.GetMessage(), "refused");
}

}  // namespace

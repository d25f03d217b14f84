/*
 * Feeds handwritten replies to a login object and checks the record that comes out, without any
 * exchange with a server. LoadXml takes the text, Parse walks it, and Result hands back the
 * values, from which Settings draws the client settings. The last two tests leave the walk: one
 * checks that empty credentials are turned down, the other how the request address is built from
 * values that are already encoded.
 */
#include <gtest/gtest.h>

#include <string>

#include "control/codec.h"
#include "control/login.h"

namespace {

// Returns the record even when Parse fails, so refusals can be examined too; pass parsed to get
// the verdict as well. The load is checked with EXPECT because ASSERT does not compile in a
// function that returns a value.
LoginResult Walk(const std::string& xml, bool* parsed = nullptr) {
  CLogin login;
  EXPECT_TRUE(login.LoadXml(xml)) << xml;
  const bool ok = login.Parse();
  if (parsed != nullptr) *parsed = ok;
  return login.Result();
}

TEST(LoginWalk, ReadsEveryField) {
  // Of these values only sId is written encoded. The walk must decode it, while the other texts
  // are taken as they stand.
  const std::string xml = "<aLogin><nResult>1</nResult><sMessage>ok</sMessage><sId>" +
                          EncodeValue("user01", CodecKey()) +
                          "</sId><sDownloadUrl>http://x/y</sDownloadUrl><sVersionZor>1.2.3</sVersionZor>"
                          "<aConfig><nCheckSize>3145728</nCheckSize><nCheckTime>9</nCheckTime>"
                          "<nMinSpeedWhitMD>12</nMinSpeedWhitMD><bUseLogSave>1</bUseLogSave>"
                          "<SendErrorLog>1</SendErrorLog></aConfig></aLogin>";
  bool parsed = false;
  const LoginResult r = Walk(xml, &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(r.nResult, 1);
  EXPECT_EQ(r.sMessage, "ok");
  EXPECT_EQ(r.sId, "user01");
  EXPECT_EQ(r.sDownloadUrl, "http://x/y");
  EXPECT_EQ(r.sVersionZor, "1.2.3");
  EXPECT_EQ(r.nCheckSize, 3145728);
  EXPECT_EQ(r.nCheckTime, 9);
  EXPECT_EQ(r.nMinSpeedWhitMD, 12);
  EXPECT_TRUE(r.bUseLogSave);
  EXPECT_TRUE(r.SendErrorLog);
  // Settings must carry over the five configuration values unchanged, so each is compared a second
  // time.
  const ClientSettings s = r.Settings();
  EXPECT_EQ(s.nCheckSize, 3145728);
  EXPECT_EQ(s.nCheckTime, 9);
  EXPECT_EQ(s.nMinSpeedWhitMD, 12);
  EXPECT_TRUE(s.bUseLogSave);
  EXPECT_TRUE(s.SendErrorLog);
}

TEST(LoginWalk, FlagsAreTrueOnlyAboveZero) {
  struct Case {
    const char* text;
    bool value;
  };
  // The flags are read as numbers and then compared with 0, so "2" and a padded " 5 " are true,
  // while "abc" and an empty text read as 0 and are false.
  const Case cases[] = {{"1", true}, {"2", true}, {" 5 ", true}, {"0", false}, {"-1", false}, {"abc", false},
                        {"", false}};
  for (const Case& c : cases) {
    const LoginResult r = Walk(std::string("<aLogin><aConfig><bUseLogSave>") + c.text + "</bUseLogSave><SendErrorLog>" +
                               c.text + "</SendErrorLog></aConfig></aLogin>");
    EXPECT_EQ(r.bUseLogSave, c.value) << c.text;
    EXPECT_EQ(r.SendErrorLog, c.value) << c.text;
  }
}

TEST(LoginWalk, PlacementAndMissingValues) {
  // Settings before nResult read the same; missing ones stay 0 and false.
  LoginResult r = Walk("<aLogin><aConfig><nCheckTime>4</nCheckTime></aConfig><nResult>1</nResult></aLogin>");
  EXPECT_EQ(r.nResult, 1);
  EXPECT_EQ(r.nCheckTime, 4);
  EXPECT_EQ(r.nCheckSize, 0);
  EXPECT_FALSE(r.bUseLogSave);
  // Settings outside aConfig, and aConfig outside aLogin, are not read.
  r = Walk("<aLogin><nCheckSize>5</nCheckSize></aLogin>");
  EXPECT_EQ(r.nCheckSize, 0);
  r = Walk("<aRoot><aConfig><nCheckSize>5</nCheckSize></aConfig></aRoot>");
  EXPECT_EQ(r.nCheckSize, 0);
  // -1 is the value before any nResult has been read, which lets a caller tell a missing result
  // from a refusal with 0.
  EXPECT_EQ(r.nResult, -1);
  // A refusal does not stop the walk.
  r = Walk("<aLogin><nResult>0</nResult><sMessage>version fail</sMessage>"
           "<sDownloadUrl>http://new/lib</sDownloadUrl></aLogin>");
  EXPECT_EQ(r.nResult, 0);
  EXPECT_EQ(r.sMessage, "version fail");
  EXPECT_EQ(r.sDownloadUrl, "http://new/lib");
  // 64-bit settings keep their width.
  r = Walk("<aLogin><aConfig><nCheckSize>8589934592</nCheckSize></aConfig></aLogin>");
  // 8589934592 is 2 to the power 33. Its low 32 bits are all zero, so a value cut to 32 bits would
  // show up here as 0.
  EXPECT_EQ(r.nCheckSize, 8589934592LL);
}

TEST(LoginWalk, EmptyCredentialsSendNothing) {
  CLogin login;
  // No control host is needed: nothing is fetched.
  EXPECT_FALSE(login.Login("", "secret"));
  EXPECT_FALSE(login.Login("user", ""));
  // The result is still -1, as no reply was walked.
  EXPECT_EQ(login.Result().nResult, -1);
}

TEST(LoginUrl, CarriesPercentEncodedCodecValues) {
  CLogin login;
  // The members are set directly because LoginUrl expects them encoded by the codec already and
  // adds just the percent encoding.
  login.m_strService = EncodeValue("1", CodecKey());
  login.m_strId = "a+b/c=";
  login.m_strPassword = "p&w=";
  const std::string url = login.LoginUrl();
  // Only the part after the question mark is compared, so the test does not depend on the control
  // host.
  const std::string query = url.substr(url.find('?') + 1);
  // A bare "+" in a query is commonly read as a blank, and "&" or "=" would split the value, so
  // these must appear as %2B, %26 and %3D.
  EXPECT_EQ(query, "nServiceNo=" + PercentEncode(login.m_strService) +
                       "&sId=a%2Bb%2Fc%3D&sPassword=p%26w%3D&emPart=vesk&sVersion=4.2.7&emConfig=Y");
}

}  // namespace

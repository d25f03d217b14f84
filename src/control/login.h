// Login request: logs a user in to the control server and reads back the client settings, or why the login
// was refused ("version fail" names where a newer library is found).
#pragma once

#include <cstdint>
#include <string>

#include "control/client_settings.h"
#include "control/xml_parser.h"

struct LoginResult {
  std::string sId;           // decoded user id; kept only
  std::string sMessage;
  std::string sDownloadUrl;  // where a newer library can be fetched
  std::string sVersionZor;   // version of the sibling client program; kept only
  int64_t nCheckSize = 0;
  int64_t nCheckTime = 0;
  int64_t nMinSpeedWhitMD = 0;
  bool bUseLogSave = false;
  bool SendErrorLog = false;
  int32_t nResult = -1;

  ClientSettings Settings() const;
};

// Why Login returned false.
enum class LoginFailure {
  kNone,            // it did not fail
  kNoAccount,       // empty id or password: nothing was sent
  kRefused,         // the control server answered with an nResult of 0 (see the message)
  kUnknownHost,     // the control server's host name could not be resolved
  kNoConnection,    // the connection was refused or could not be made
  kNoAnswer,        // no reply within the time limits of the request
  kNotALoginReply,  // a reply came that is not a login reply (not XML, an HTTP error page, cut short)
};

class CLogin : public CXmlParser {
 public:
  CLogin();
  ~CLogin() override;

  // True when the reply was read and its nResult is not 0. An empty id or password sends nothing.
  bool Login(const std::string& id, const std::string& password);
  // The login URL for the current encoded values (it carries credentials: never log it).
  std::string LoginUrl() const;

  bool ParseList(const XmlNodeList& list, int count, int level) override;

  const std::string& GetLoginMessage() const { return m_result.sMessage; }
  const std::string& GetDownloadUrl() const { return m_result.sDownloadUrl; }
  const LoginResult& Result() const { return m_result; }
  LoginFailure Failure() const { return m_failure; }
  // The failure a failed exchange of the login request stands for; a completed one whose reply is no XML
  // (kNone) is no login reply.
  static LoginFailure FetchFailure(vesk::platform::HttpFailure failure);

  std::string m_strService;   // encoded service number "1"
  std::string m_strId;        // encoded user id
  std::string m_strPassword;  // encoded password
  LoginResult m_result;
  LoginFailure m_failure = LoginFailure::kNone;
};

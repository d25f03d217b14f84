/*
 * Logs in with encoded credentials and collects the reply in m_result. Login encodes the values
 * into members, LoginUrl builds the query from them, and after the fetch and LoadXml the walk runs
 * through ParseList: "aLogin" at the outer level, its fields at level 1, the fields of "aConfig"
 * inside it at level 10. m_failure holds the matching reason at every return of Login.
 */
#include "control/login.h"

#include "control/codec.h"
#include "control/reply_value.h"
#include "platform/settings.h"

namespace {

constexpr int kLevelLogin = 1;
constexpr int kLevelConfig = 10;

}  // namespace

ClientSettings LoginResult::Settings() const {
  ClientSettings settings;
  settings.nCheckSize = nCheckSize;
  settings.nCheckTime = nCheckTime;
  settings.nMinSpeedWhitMD = nMinSpeedWhitMD;
  settings.bUseLogSave = bUseLogSave;
  settings.SendErrorLog = SendErrorLog;
  return settings;
}

CLogin::CLogin() = default;

CLogin::~CLogin() {
  // The encoded credentials do not outlive the request.
  m_strId.assign(m_strId.size(), '\0');
  m_strPassword.assign(m_strPassword.size(), '\0');
}

std::string CLogin::LoginUrl() const {
  // The encoded values are Base64 text: "+", "/" and "=" are percent-encoded like every other query value.
  return BaseUrl() + "/member/login_act.php?nServiceNo=" + PercentEncode(m_strService) +
         "&sId=" + PercentEncode(m_strId) + "&sPassword=" + PercentEncode(m_strPassword) +
         "&emPart=vesk&sVersion=" + PercentEncode(vesk::platform::VersionText()) + "&emConfig=Y";
}

LoginFailure CLogin::FetchFailure(vesk::platform::HttpFailure failure) {
  using vesk::platform::HttpFailure;
  switch (failure) {
    case HttpFailure::kTimedOut:
      return LoginFailure::kNoAnswer;
    case HttpFailure::kUnresolved:
      return LoginFailure::kUnknownHost;
    case HttpFailure::kNoConnection:
    case HttpFailure::kConnectionLost:
      return LoginFailure::kNoConnection;
    case HttpFailure::kNone:
    case HttpFailure::kBadUrl:
    case HttpFailure::kStopped:
    // This is a failure of the HTTP exchange; LoginFailure::kRefused is set only in Login, from an
    // nResult of 0.
    case HttpFailure::kRefused:
    case HttpFailure::kOther:
      break;
  }
  return LoginFailure::kNotALoginReply;
}

bool CLogin::Login(const std::string& id, const std::string& password) {
  m_failure = LoginFailure::kNoAccount;
  if (id.empty() || password.empty()) return false;
  const std::string key = CodecKey();
  m_strService = EncodeValue("1", key);
  m_strId = EncodeValue(id, key);
  m_strPassword = EncodeValue(password, key);
  // Fields missing from this reply must not keep the values of an earlier login.
  m_result = LoginResult();
  const FetchedText reply = FetchText(LoginUrl());
  // The text decides, not the fetch: the failure is looked at only when the reply does not load as
  // XML.
  if (!LoadXml(reply.text)) {
    m_failure = FetchFailure(reply.failure);
    return false;
  }
  m_failure = LoginFailure::kNotALoginReply;
  if (!Parse()) return false;
  // Any nResult but 0 is a success, a negative one included.
  m_failure = m_result.nResult != 0 ? LoginFailure::kNone : LoginFailure::kRefused;
  return m_result.nResult != 0;
}

bool CLogin::ParseList(const XmlNodeList& list, int count, int level) {
  std::string name;
  std::string text;
  // Both bounds are needed: a count above the list's size must not index past its end.
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    GetNodeNameText(list[i], name, text);
    if (level == kLevelLogin) {
      if (name == "sId") {
        // Unlike the other texts, the id arrives encoded.
        m_result.sId = DecodeValue(text, CodecKey());
      } else if (name == "nResult") {
        m_result.nResult = ReplyInt32(text);
      } else if (name == "sMessage") {
        m_result.sMessage = text;
      } else if (name == "sDownloadUrl") {
        m_result.sDownloadUrl = text;
      } else if (name == "sVersionZor") {
        m_result.sVersionZor = text;
      } else if (name == "aConfig") {
        // A failed inner walk ends the outer one too.
        if (!ParseNode(list[i], kLevelConfig)) return false;
      }
    } else if (level == kLevelConfig) {
      if (name == "nCheckSize") {
        m_result.nCheckSize = ReplyInt64(text);
      } else if (name == "nCheckTime") {
        m_result.nCheckTime = ReplyInt64(text);
      } else if (name == "nMinSpeedWhitMD") {
        m_result.nMinSpeedWhitMD = ReplyInt64(text);
      } else if (name == "bUseLogSave") {
        // The flags are numbers in the reply: 1 turns one on, 0 or a negative number leaves it
        // off.
        m_result.bUseLogSave = ReplyInt64(text) > 0;
      } else if (name == "SendErrorLog") {
        m_result.SendErrorLog = ReplyInt64(text) > 0;
      }
    } else if (name == "aLogin") {
      if (!ParseNode(list[i], kLevelLogin)) return false;
    }
  }
  return true;
}

// Vesk_Login and Vesk_GetNewVersionUrl.
#include <cerrno>
#include <mutex>
#include <string>

#include "api/session_state.h"
#include "control/login.h"
#include "control/reply_message.h"
#include "log/file_log.h"
#include "platform/settings.h"
#include "vesk/vesk.h"

namespace {

// The errno value a refused or failed login leaves for its host (listed in vesk.h).
int LoginErrno(LoginFailure failure) {
  switch (failure) {
    case LoginFailure::kNoAccount: return EINVAL;
    case LoginFailure::kRefused: return EACCES;
    case LoginFailure::kUnknownHost: return ENXIO;
    case LoginFailure::kNoConnection: return ECONNREFUSED;
    case LoginFailure::kNoAnswer: return ETIMEDOUT;
    case LoginFailure::kNotALoginReply: return EPROTO;
    case LoginFailure::kNone: break;
  }
  return EPROTO;
}

}  // namespace

extern "C" {

VESK_API int Vesk_Login(const char* userId, const char* password) {
  CLogin login;
  const bool ok = login.Login(userId != nullptr ? userId : "", password != nullptr ? password : "");
  if (!ok) {
    if (MessageOf(login.GetLoginMessage()) == ReplyMessage::kVersionFail) {
      std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
      g_strNewVersionUrl = login.GetDownloadUrl();
      return -1;
    }
    // Set last, so that nothing on the way out changes it.
    errno = LoginErrno(login.Failure());
    return 0;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(g_csLibrary);
    g_settings = login.Result().Settings();
  }
  DeleteOldLogs(vesk::platform::LogFolder());
  g_libLog.Open(vesk::platform::LibraryLogPath(), true);
  return 1;
}

VESK_API const char* Vesk_GetNewVersionUrl(void) { return g_strNewVersionUrl.c_str(); }

}  // extern "C"

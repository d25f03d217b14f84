// The control server's reply messages that steer the client: the server names them in a reply's sMessage,
// and the client decides by the value they stand for, never by comparing the text where it decides.
#pragma once

#include <string>

enum class ReplyMessage {
  kOther,          // any other message (or none)
  kLoginError,     // "login error": the session has ended; log in again and repeat the request
  kVersionFail,    // "version fail": the library is too old (the login reply names a newer one)
  kFileExists,     // "file exists": the upload's file is stored already
  kFileUploading,  // "file uploading": another upload of the file runs
};

// The value a reply's message stands for (the whole text, exactly).
ReplyMessage MessageOf(const std::string& message);

// Error record of a job or a piece worker, with the table of error codes reported to the control server.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "control/error_code.h"

enum ErrorPart { kErrorPartUpload = 0, kErrorPartDownload = 1 };

struct ErrorRecord {
  ErrorRecord() = default;
  ErrorRecord(const ErrorRecord& other);
  ErrorRecord& operator=(const ErrorRecord& other);

  int64_t nFileNo = 0;
  int64_t nServerNo = 0;
  int32_t nPart = kErrorPartDownload;
  // Written by the job's threads and polled by the host's error getter at any time; the code's number
  // (Code() names it).
  std::atomic<int32_t> nCode{0};
  std::string strMessage;
  std::string strDescription;

  // Sets the server and file numbers, the code with its message, and the description; the part is kept.
  void SetError(int64_t serverNo, int64_t fileNo, ErrorCode code, const std::string& description);
  // The same with the code's number (callers that hold a number rather than a name).
  void SetError(int64_t serverNo, int64_t fileNo, int32_t code, const std::string& description);
  ErrorCode Code() const { return static_cast<ErrorCode>(nCode.load()); }
  // No error: code kNone, no message, no description; the numbers and the part are kept.
  void ClearCode();
};

// Code text of a code number ("F1" ... "S2"), "0" outside 1 to 20.
std::string CodeText(int32_t code);
inline std::string CodeText(const ErrorRecord& record) {
  return CodeText(record.Code());
}
// Message of a code number (UTF-8), empty outside 1 to 20.
std::string CodeMessage(int32_t code);

// Error record of a job or a piece worker, with the table of error codes reported to the control server.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "control/error_code.h"

enum ErrorPart { kErrorPartUpload = 0, kErrorPartDownload = 1 };

// What a record's report does beyond its code: most failures are reported; the failure to write a received
// block into the shared file is never reported, and a piece missing from the plan not as the job's failure.
enum class ErrorKind : int32_t { kOther, kSharedWrite, kMissingPiece };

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
  ErrorKind kind = ErrorKind::kOther;  // set with the description

  // Sets the server and file numbers, the code with its message, and the description; the part is kept.
  void SetError(int64_t serverNo, int64_t fileNo, ErrorCode code, const std::string& description,
                ErrorKind errorKind = ErrorKind::kOther);
  // The same with the code's number (callers that hold a number rather than a name).
  void SetError(int64_t serverNo, int64_t fileNo, int32_t code, const std::string& description,
                ErrorKind errorKind = ErrorKind::kOther);
  ErrorCode Code() const { return static_cast<ErrorCode>(nCode.load()); }
  // No error: code kNone, no message, no description, kind kOther; the numbers and the part are kept.
  void ClearCode();
};

// Code text of a code number ("F1" ... "S2"), "0" outside 1 to 20.
std::string CodeText(int32_t code);
inline std::string CodeText(const ErrorRecord& record) {
  return CodeText(record.Code());
}
// Message of a code number (UTF-8), empty outside 1 to 20.
std::string CodeMessage(int32_t code);

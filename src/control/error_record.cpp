/*
 * Fills, copies and clears error records, and offers the code texts by plain number. Both SetError
 * forms end in the one that takes an ErrorCode, which looks the message up itself, so code and
 * message match.
 */
#include "control/error_record.h"

// The cast selects the ErrorCode overload; without it the call would come back to this function.
std::string CodeText(int32_t code) { return CodeText(static_cast<ErrorCode>(code)); }

std::string CodeMessage(int32_t code) { return CodeMessage(static_cast<ErrorCode>(code)); }

// std::atomic cannot be copied, so the copies are written out; a new field has to be added here
// and in the assignment.
ErrorRecord::ErrorRecord(const ErrorRecord& other)
    : nFileNo(other.nFileNo),
      nServerNo(other.nServerNo),
      nPart(other.nPart),
      nCode(other.nCode.load()),
      strMessage(other.strMessage),
      strDescription(other.strDescription),
      kind(other.kind) {}

ErrorRecord& ErrorRecord::operator=(const ErrorRecord& other) {
  if (this != &other) {
    nFileNo = other.nFileNo;
    nServerNo = other.nServerNo;
    nPart = other.nPart;
    nCode = other.nCode.load();
    strMessage = other.strMessage;
    strDescription = other.strDescription;
    kind = other.kind;
  }
  return *this;
}

void ErrorRecord::SetError(int64_t serverNo, int64_t fileNo, ErrorCode code, const std::string& description,
                           ErrorKind errorKind) {
  nServerNo = serverNo;
  nFileNo = fileNo;
  nCode = static_cast<int32_t>(code);
  strMessage = CodeMessage(code);
  strDescription = description;
  kind = errorKind;
}

void ErrorRecord::SetError(int64_t serverNo, int64_t fileNo, int32_t code, const std::string& description,
                           ErrorKind errorKind) {
  SetError(serverNo, fileNo, static_cast<ErrorCode>(code), description, errorKind);
}

void ErrorRecord::ClearCode() {
  nCode = static_cast<int32_t>(ErrorCode::kNone);
  strMessage.clear();
  strDescription.clear();
  kind = ErrorKind::kOther;
}

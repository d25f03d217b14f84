// Sending failures to the control server: an error record as an error report, and a failed download's whole
// log as a form post.
#pragma once

#include <cstdint>
#include <string>

#include "control/error_record.h"

class CFileLog;

// "download" for part 1, "upload" for part 0, empty otherwise.
std::string ErrorCategory(const ErrorRecord& record);
// True when the record is to be sent: the flag is on, the description is not empty, the kind is not
// kSharedWrite, and the code is one of the table.
bool ErrorReportWanted(const ErrorRecord& record, bool sendFlag);
std::string ErrorReportUrl(const ErrorRecord& record);
// Sends the record when ErrorReportWanted; true when nothing was to be sent or the control server accepted it.
bool SendErrorReport(const ErrorRecord& record, bool sendFlag);

// Address of the full-log post: the control server's host on the log post port.
std::string FullLogUrl();
// The post body for the log contents (cut at their first zero byte).
std::string FullLogBody(int64_t fileNo, const std::string& contents);
// Posts the whole file of log (already closed) with the file number; every failure is swallowed.
void UploadFullLog(const CFileLog& log, int64_t fileNo);

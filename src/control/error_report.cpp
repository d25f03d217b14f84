/*
 * Tells the control server about failures in two ways. An error record passes ErrorReportWanted,
 * becomes a URL whose query carries its fields, and goes out as a CPutErrorLog request with a
 * result for the caller. A full log is read from disk into memory, turned into a form body and
 * posted directly, with no result handed back.
 */
#include "control/error_report.h"

#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "control/codec.h"
#include "control/put_error_log.h"
#include "log/file_log.h"
#include "platform/http_client.h"
#include "platform/settings.h"

std::string ErrorCategory(const ErrorRecord& record) {
  if (record.nPart == kErrorPartDownload) return "download";
  if (record.nPart == kErrorPartUpload) return "upload";
  return std::string();
}

bool ErrorReportWanted(const ErrorRecord& record, bool sendFlag) {
  if (!sendFlag) return false;
  if (record.strDescription.empty()) return false;
  if (!IsTableCode(record.Code())) return false;
  // Of the kinds, only kSharedWrite is held back here; a kMissingPiece record still passes.
  if (record.kind == ErrorKind::kSharedWrite) return false;
  return true;
}

std::string ErrorReportUrl(const ErrorRecord& record) {
  // The text values are percent-encoded because the message is UTF-8 and the description is free
  // text that may contain "&" or spaces.
  return CXmlParser::BaseUrl() + "/error/put_error_log.php?nServerNo=" + std::to_string(record.nServerNo) +
         "&nFileNo=" + std::to_string(record.nFileNo) + "&emPart=vesk&sCategory=" +
         PercentEncode(ErrorCategory(record)) + "&sCode=" + PercentEncode(CodeText(record)) +
         "&sMessage=" + PercentEncode(record.strMessage) + "&sDescription=" + PercentEncode(record.strDescription);
}

bool SendErrorReport(const ErrorRecord& record, bool sendFlag) {
  if (!ErrorReportWanted(record, sendFlag)) return true;
  // A new request object per report starts with its failure flag off.
  CPutErrorLog request;
  return request.RequestWithRelogin(ErrorReportUrl(record));
}

std::string FullLogUrl() {
  const int port = vesk::platform::LogPostPort();
  std::string url = "http://" + vesk::platform::ControlHost();
  // 80 is the default port of http and is left out; 8080 would give ":8080" after the host.
  if (port != 80) url += ":" + std::to_string(port);
  return url + "/error/put_error_log_full.php";
}

std::string FullLogBody(int64_t fileNo, const std::string& contents) {
  // A log holding "ab", a zero byte and "cd" is sent as "ab"; the view avoids a second copy of the
  // text.
  const size_t zero = contents.find('\0');
  const std::string_view text(contents.data(), zero == std::string::npos ? contents.size() : zero);
  return "nFileNo=" + std::to_string(fileNo) + "&sCategory=download_old&sContents=" + FormEncode(text);
}

void UploadFullLog(const CFileLog& log, int64_t fileNo) {
  const std::string path = log.GetPath();
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return;
  std::string contents;
  try {
    // The length is taken as a 32-bit count.
    if (std::fseek(file, 0, SEEK_END) == 0) {
      const long end = std::ftell(file);
      std::fseek(file, 0, SEEK_SET);
      // ftell returns -1 on failure; that and an empty file both give length 0, and the post then
      // carries empty contents.
      const uint32_t length = end > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(end)) : 0;
      contents.resize(length);
      const size_t got = length > 0 ? std::fread(contents.data(), 1, length, file) : 0;
      // A short read would otherwise leave zero bytes at the end of the text.
      contents.resize(got);
    }
  } catch (const std::bad_alloc&) {
    // Nothing owns the FILE handle, so the early returns close it themselves.
    std::fclose(file);
    return;
  } catch (const std::length_error&) {
    std::fclose(file);
    return;
  }
  std::fclose(file);

  std::string body;
  try {
    body = FullLogBody(fileNo, contents);
  } catch (const std::bad_alloc&) {
    return;
  }
  vesk::platform::HttpRequest request;
  request.method = vesk::platform::HttpMethod::kPost;
  request.url = FullLogUrl();
  request.agent = "Vesk";
  request.receiveTimeoutMs = 5000;
  request.deadlineMs = static_cast<long>(vesk::platform::RequestDeadlineSeconds() * 1000);
  request.reload = true;
  request.body = std::move(body);
  request.headers = {
      "Content-Type: application/x-www-form-urlencoded",
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; InfoPath.2; .NET CLR 2.0.50727; .NET CLR "
      "3.0.04506.648; .NET CLR 3.5.21022; .NET CLR 3.0.4506.2152; .NET CLR 3.5.30729)",
      "Connection: Keep-Alive",
      "Expect:",  // the body goes out at once, without waiting for an interim reply
  };
  // The reply is not read; failures are swallowed.
  vesk::platform::HttpPerform(request, [](const char*, size_t) { return true; });
}

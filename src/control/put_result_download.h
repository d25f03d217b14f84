// Progress and result reports of a download job: the start report (which brings the log number), the pause,
// failure and completion reports with the bytes received per server type, and the resume report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/xml_parser.h"

// The result a download job reports, with the kind number ResultReport takes.
enum class DownloadResult : int32_t { kPaused = -1, kFailed = 0, kCompleted = 1 };

// The result a kind number stands for: every negative kind a pause, 0 a failure, every positive kind a
// completion.
DownloadResult ResultOfKind(int32_t kind);
// The word the control server receives for a result: "PAZ", "FAL" or "CPL".
const char* ResultWord(DownloadResult result);

class CPutResultDownload : public CXmlParser {
 public:
  // Sends "ING" for fileNo; the log number afterwards (-1 when the server gave none).
  int32_t StartReport(int64_t fileNo);
  // Sends the result ("PAZ", "FAL" or "CPL"). The same result is not sent again after it was delivered.
  bool ResultReport(DownloadResult result, int64_t fileNo, int32_t logNo, int64_t dakBytes, int64_t wemBytes,
                    int64_t zorBytes);
  // The same with a kind number (see ResultOfKind).
  bool ResultReport(int32_t kind, int64_t fileNo, int32_t logNo, int64_t dakBytes, int64_t wemBytes,
                    int64_t zorBytes) {
    return ResultReport(ResultOfKind(kind), fileNo, logNo, dakBytes, wemBytes, zorBytes);
  }
  // Announces a resume; the next pause, failure or completion is sent again.
  bool ResumeReport(int64_t fileNo, int64_t logNo);

  static std::string StartUrl(int64_t fileNo);
  static std::string ResultUrl(DownloadResult result, int64_t fileNo, int32_t logNo, int64_t dakBytes,
                               int64_t wemBytes, int64_t zorBytes);
  static std::string ResultUrl(int32_t kind, int64_t fileNo, int32_t logNo, int64_t dakBytes,
                               int64_t wemBytes, int64_t zorBytes) {
    return ResultUrl(ResultOfKind(kind), fileNo, logNo, dakBytes, wemBytes, zorBytes);
  }
  static std::string ResumeUrl(int64_t fileNo, int64_t logNo);

  bool ParseList(const XmlNodeList& list, int count, int level) override;

  int32_t m_nLogNo = -1;

 private:
  // The result last sent: none at the start and after a resume report.
  std::optional<DownloadResult> m_lastResult;
  bool m_bLastDelivered = false;
};

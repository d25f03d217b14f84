// Progress and result reports of a download job: the start report (which brings the log number), the pause,
// failure and completion reports with the bytes received per server type, and the resume report.
#pragma once

#include <cstdint>
#include <string>

#include "control/xml_parser.h"

// The result a download job reports, with the kind number ResultReport takes.
enum class DownloadResult : int32_t { kPaused = -1, kFailed = 0, kCompleted = 1 };

class CPutResultDownload : public CXmlParser {
 public:
  // Sends "ING" for fileNo; the log number afterwards (-1 when the server gave none).
  int32_t StartReport(int64_t fileNo);
  // kind: negative pause ("PAZ"), 0 failure ("FAL"), positive completion ("CPL"). The same outcome is not
  // sent again after it was delivered.
  bool ResultReport(int32_t kind, int64_t fileNo, int32_t logNo, int64_t dakBytes, int64_t wemBytes,
                    int64_t zorBytes);
  bool ResultReport(DownloadResult result, int64_t fileNo, int32_t logNo, int64_t dakBytes, int64_t wemBytes,
                    int64_t zorBytes) {
    return ResultReport(static_cast<int32_t>(result), fileNo, logNo, dakBytes, wemBytes, zorBytes);
  }
  // Announces a resume; the next pause, failure or completion is sent again.
  bool ResumeReport(int64_t fileNo, int64_t logNo);

  static std::string StartUrl(int64_t fileNo);
  static std::string ResultUrl(int32_t kind, int64_t fileNo, int32_t logNo, int64_t dakBytes, int64_t wemBytes,
                               int64_t zorBytes);
  static std::string ResumeUrl(int64_t fileNo, int64_t logNo);

  bool ParseList(const XmlNodeList& list, int count, int level) override;

  int32_t m_nLogNo = -1;
  int32_t m_nLastKind = -2;  // -1 pause, 0 failure, 1 completion; -2 after a resume report
  bool m_bLastDelivered = false;
};

// Completion reports of an upload: one stored piece, one complete chunk, or the whole file.
#pragma once

#include <cstdint>
#include <string>

#include "control/xml_parser.h"

class CUploadComplete : public CXmlParser {
 public:
  // pieceOrder not -1: the piece form; else chunkOrder not -1: the chunk form; else the file form.
  bool Report(int32_t pieceOrder, int32_t chunkOrder, const std::string& hash, int64_t fileNo, int64_t size,
              const std::string& serverType, int32_t serverNo);
  static std::string ReportUrl(int32_t pieceOrder, int32_t chunkOrder, const std::string& hash, int64_t fileNo,
                               int64_t size, const std::string& serverType, int32_t serverNo);

  // Reads nResult and sMessage inside "aUpload", "aDownload" or "aError"; an nResult of 0 fails the report.
  bool Parse() override;
  bool ParseList(const XmlNodeList& list, int count, int level) override;

  std::string m_strUrl;  // URL of the last report

 private:
  bool m_bFailed = false;
};

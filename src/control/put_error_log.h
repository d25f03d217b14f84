// Error report request: one error record sent to the control server.
#pragma once

#include <string>

#include "control/xml_parser.h"

class CPutErrorLog : public CXmlParser {
 public:
  // Reads nResult and sMessage inside "aUpload", "aDownload" or "aError"; an nResult of 0 fails the report.
  bool Parse() override;
  bool ParseList(const XmlNodeList& list, int count, int level) override;

  std::string m_strExtra;  // kept empty

 private:
  bool m_bFailed = false;
};

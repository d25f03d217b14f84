// Status reports of an upload: complete, failed, paused, resumed. Nothing is sent for file number 0.
#pragma once

#include <cstdint>
#include <string>

#include "control/xml_parser.h"

class CUploadState : public CXmlParser {
 public:
  // Each sends one status of the file and is true when the control server accepted it: complete or
  // failed, paused, resumed.
  bool CompleteOrFailed(int64_t fileNo, bool complete);
  bool Pause(int64_t fileNo);
  bool Resume(int64_t fileNo);

  // status: 'Y' complete, 'F' failed, 'P' paused, 'U' resumed.
  static std::string StatusUrl(int64_t fileNo, char status);

 private:
  bool Send(int64_t fileNo, char status);
};

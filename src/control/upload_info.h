// Upload registration request: registers a file by name, size and partial hash and reads back the file
// number, the geometry and the storage servers assigned to it.
#pragma once

#include <cstdint>
#include <string>

#include "control/upload_file_info.h"
#include "control/xml_parser.h"

class CUploadInfo : public CXmlParser {
 public:
  CUploadInfo();
  ~CUploadInfo() override;

  // True when the reply was read and reported success; info is filled as far as the reply went.
  bool Request(const std::string& name, const std::string& partialHash, int64_t size, UploadFileInfo* info);
  static std::string RequestUrl(const std::string& name, const std::string& partialHash, int64_t size);

  // Walks the loaded reply into info; every list is walked to its end, a failure inside only makes the result
  // false.
  bool ParseInto(UploadFileInfo* info);

 private:
  bool WalkList(const XmlNodeList& list, int level, UploadFileInfo& info);
  bool WalkNode(const XmlNode& node, int level, UploadFileInfo& info);
  // One element inside "aUpload": the registration's fields and its lists; false for an nResult of 0 or a
  // list whose walk failed (the walk goes on).
  bool WalkUploadField(const XmlNode& node, const std::string& name, const std::string& text,
                       UploadFileInfo& info);
};

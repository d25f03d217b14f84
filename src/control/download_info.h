// Download description request: asks the control server to describe a file and builds the tree of chunk,
// piece and server records from the reply.
#pragma once

#include <cstdint>
#include <memory>

#include "control/download_file_info.h"
#include "control/xml_parser.h"

class CDownloadInfo : public CXmlParser {
 public:
  CDownloadInfo();
  ~CDownloadInfo() override;

  // Sends the request for fileNo and fills info; true when the fetch and the walk succeeded. The caller keeps
  // info in every case.
  bool Request(int64_t fileNo, DownloadFileInfo* info);
  static std::string RequestUrl(int64_t fileNo);

  // Walks the loaded reply into info (the entry of Request after the fetch).
  bool ParseInto(DownloadFileInfo* info);

  bool Parse() override;
  bool ParseList(const XmlNodeList& list, int count, int level) override;

 private:
  void ResetWalk();
  // One element inside "aDownload": the file's fields and its chunk list; false ends the walk (a refusal's
  // message, or a list whose walk failed).
  bool WalkFileField(const XmlNode& node, const std::string& name, std::string& text);
  // One element of a chunk row: its fields or its piece list; the chunk is attached once it is complete.
  bool WalkChunkRow(const XmlNode& node, const std::string& name, std::string& text);
  // One element of a piece row: its fields or its server list; the piece joins the chunk once complete.
  bool WalkRaidRow(const XmlNode& node, const std::string& name, std::string& text);
  // One value of a server row; the server joins the piece once all its values are in.
  void WalkServerRow(const std::string& name, const std::string& text);

  DownloadFileInfo* m_pFileInfo = nullptr;
  // Records being filled; each is discarded when the walk ends before it was attached.
  std::unique_ptr<ChunkInfo> m_pChunk;
  std::unique_ptr<RaidInfo> m_pRaid;
  std::unique_ptr<ServerInfo> m_pServer;
};

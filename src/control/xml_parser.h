// Base of every control-server request: fetches a URL, loads the reply into an XML document and walks it with
// a recursive descent whose levels each request class chooses, and sends a request once more after logging
// in again with the fallback account when the control server answers "login error".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/xml_document.h"

using vesk::platform::XmlNode;
using vesk::platform::XmlNodeList;

class CXmlParser {
 public:
  CXmlParser();
  virtual ~CXmlParser();
  CXmlParser(const CXmlParser&) = delete;
  CXmlParser& operator=(const CXmlParser&) = delete;

  // Fetches url and loads the reply; false when the reply is not well-formed XML (an error text of the fetch
  // never is).
  bool LoadUrl(const std::string& url);
  // Loads reply text that has already been fetched.
  bool LoadXml(std::string_view text);

  // Body of an HTTP GET of url, or "[host:port] message" when the exchange failed. The body is taken in
  // blocks of kReadBlockSize bytes, each cut at its first zero byte. Blocks the caller until done: at most
  // the request deadline (VESK_REQUEST_DEADLINE), however slowly the reply arrives, and kReceiveTimeoutMs
  // without any byte.
  static std::string HttpGetText(const std::string& url);
  // The text HttpGetText gives, with why the exchange failed (kNone when it completed).
  struct FetchedText {
    std::string text;
    vesk::platform::HttpFailure failure = vesk::platform::HttpFailure::kNone;
  };
  static FetchedText FetchText(const std::string& url);

  // Name and text of an element, each trimmed of white space at both ends.
  static void GetNodeNameText(const XmlNode& node, std::string& name, std::string& text);
  // The reply's message text (sMessage); empty when the reply had none.
  std::string GetMessage() const { return m_strMessage; }

  // Walks the whole document at level 0; false when the document has no nodes.
  virtual bool Parse();
  // Handles count nodes of a list at a level. The generic walk reads nResult and sMessage inside "aUpload"
  // or "aDownload" and fails at an sMessage that follows an nResult of 0 (or no nResult at all).
  virtual bool ParseList(const XmlNodeList& list, int count, int level);
  // Walks the element children of node at level; true when there are none.
  virtual bool ParseNode(const XmlNode& node, int level);

  // LoadUrl and Parse; on "login error" logs in once with the fallback account and repeats both.
  bool RequestWithRelogin(const std::string& url);

  // "http://" host ":" port of the control server, the base of every request URL.
  static std::string BaseUrl();

  static constexpr size_t kReadBlockSize = 4096;
  // Replies beyond this size are refused rather than held in memory.
  static constexpr size_t kMaxReplyBytes = 16u << 20;
  static constexpr long kReceiveTimeoutMs = 60000;
  static constexpr const char* kAgent = "VeskLib";

  std::unique_ptr<vesk::platform::XmlDocument> m_pDoc;
  int32_t m_nResult = 0;
  std::string m_strMessage;

 protected:
  // The walk of the upload completion and error reports: nResult and sMessage inside "aUpload", "aDownload" or
  // "aError"; an nResult of 0 sets failed and the walk goes on. ParseReport clears failed, walks the whole
  // document and succeeds when the walk did and nothing set failed.
  bool ParseReport(bool& failed);
  bool ParseReportList(const XmlNodeList& list, int count, int level, bool& failed);
};

// XML documents over pugixml, as the control-server replies are read: the bytes are taken as UTF-8 whatever
// the declaration names, only elements are listed, and an element's text is the concatenated text of
// everything inside it, trimmed of white space at both ends. Documents nested deeper than kMaxXmlDepth
// elements are refused, so that the recursive walks over a document stay bounded.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

inline constexpr int kMaxXmlDepth = 64;

class XmlNode {
 public:
  XmlNode() = default;
  explicit XmlNode(pugi::xml_node node) : m_node(node) {}

  // Element name, exactly as written.
  std::string Name() const;
  // Concatenated text of every text and CDATA node inside the element, trimmed at both ends.
  std::string Text() const;
  // The element children, in document order.
  std::vector<XmlNode> Children() const;

 private:
  pugi::xml_node m_node;
};

using XmlNodeList = std::vector<XmlNode>;

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses bytes as UTF-8. False for text that is not well-formed XML, has no root element, or nests deeper
  // than kMaxXmlDepth; the document is then empty. ErrorText() tells why.
  bool Load(std::string_view bytes);
  bool Loaded() const { return m_bLoaded; }
  // The element children of the document (its root element).
  XmlNodeList Children() const;
  const std::string& ErrorText() const { return m_strError; }

 private:
  std::unique_ptr<pugi::xml_document> m_doc;
  bool m_bLoaded = false;
  std::string m_strError;
};

// Removes blanks, tabs, line ends, vertical tabs and form feeds from both ends.
std::string TrimWhiteSpace(std::string_view text);

}  // namespace vesk::platform

/*
 * Checks the XML reader through Load and the node lists it yields: names, joined texts, refusal of
 * malformed input, the depth limit and reuse of one document object. A refused Load must leave the
 * document empty with an error text, so callers never see half a tree.
 */
#include "platform/xml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::platform::XmlDocument;
using vesk::platform::XmlNodeList;

TEST(XmlDocument, ListsElementsWithTrimmedConcatenatedTexts) {
  XmlDocument doc;
  ASSERT_TRUE(doc.Load("<?xml version=\"1.0\"?>\n<!-- c --><aRoot>\n  <nValue>  42\n</nValue>"
                       "<aBox> a <b>b</b><![CDATA[ <c> ]]>d </aBox><empty/></aRoot>"));
  const XmlNodeList top = doc.Children();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Name(), "aRoot");
  const XmlNodeList children = top[0].Children();
  // Only elements are listed; the blanks and line breaks between them do not become nodes.
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].Name(), "nValue");
  EXPECT_EQ(children[0].Text(), "42");
  EXPECT_EQ(children[1].Name(), "aBox");
  // The pieces " a ", "b", " <c> " and "d " are joined in document order, those of child elements
  // included, and only the ends of the result are trimmed.
  EXPECT_EQ(children[1].Text(), "a b <c> d");
  EXPECT_EQ(children[2].Text(), "");
  EXPECT_TRUE(children[2].Children().empty());
}

TEST(XmlDocument, ReadsUtf8WhateverTheDeclarationSays) {
  XmlDocument doc;
  // The declaration names another encoding, yet the bytes are taken as UTF-8 and come back
  // unchanged.
  ASSERT_TRUE(doc.Load("<?xml version=\"1.0\" encoding=\"EUC-KR\"?><a>\xed\x8c\x8c\xec\x9d\xbc &amp; x</a>"));
  EXPECT_EQ(doc.Children()[0].Text(), "\xed\x8c\x8c\xec\x9d\xbc & x");
}

TEST(XmlDocument, RefusesWhatIsNotOneWellFormedDocument) {
  const char* cases[] = {
      "",
      "   ",
      "[127.0.0.1:8080] Failed to connect to 127.0.0.1 port 8080",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a/><b/>",
      "text<a/>",
      "<a/>text",
      "<a b=1/>",
      "<html><body>this is not the reply",
  };
  for (const char* text : cases) {
    XmlDocument doc;
    EXPECT_FALSE(doc.Load(text)) << text;
    EXPECT_FALSE(doc.Loaded()) << text;
    EXPECT_TRUE(doc.Children().empty()) << text;
    EXPECT_FALSE(doc.ErrorText().empty()) << text;
  }
}

// Builds one chain of elements: a depth of 2 gives <a><a>x</a></a>.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

TEST(XmlDocument, BoundsTheNestingDepth) {
  XmlDocument doc;
  // The limit itself is still accepted; one level more is refused.
  EXPECT_TRUE(doc.Load(Nested(vesk::platform::kMaxXmlDepth)));
  EXPECT_EQ(doc.Children()[0].Text(), "x");
  EXPECT_FALSE(doc.Load(Nested(vesk::platform::kMaxXmlDepth + 1)));
  // Far beyond any stack: refused without walking it recursively.
  EXPECT_FALSE(doc.Load(Nested(200000)));
  // Deep siblings are fine, depth is what counts.
  std::string wide = "<r>";
  // This stays three levels deep however many siblings are added.
  for (int i = 0; i < 10000; ++i) wide += "<a><b/></a>";
  wide += "</r>";
  EXPECT_TRUE(doc.Load(wide));
  EXPECT_EQ(doc.Children()[0].Children().size(), 10000u);
}

TEST(XmlDocument, ReloadReplacesTheDocument) {
  XmlDocument doc;
  ASSERT_TRUE(doc.Load("<a>1</a>"));
  // A failed Load also drops the document loaded before it, and the object can be loaded again
  // afterwards.
  EXPECT_FALSE(doc.Load("<broken"));
  EXPECT_TRUE(doc.Children().empty());
  ASSERT_TRUE(doc.Load("<b>2</b>"));
  EXPECT_EQ(doc.Children()[0].Name(), "b");
}

}  // namespace

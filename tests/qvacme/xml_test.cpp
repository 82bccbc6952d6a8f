// SPDX-License-Identifier: Apache-2.0
// The XML reader over expat: documents read as XML has them, and hostile
// ones refused in one line.
#include "dns/providers/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvacme::XmlElement;

constexpr char kNs[] = "https://route53.amazonaws.com/doc/2013-04-01/";

// The text at a path of local names below the root, each step the first
// child of that name in the root's namespace; "<none>" when one is missing.
std::string at(const XmlElement& root, std::initializer_list<const char*> path) {
  const XmlElement* e = &root;
  for (const char* step : path)
    if (!(e = e->child(step))) return "<none>";
  return e->text;
}

TEST(Xml, ReadsTextAsXmlHasIt) {
  const struct {
    const char* what;
    std::string doc;
    std::string want;  // the text of <R><A>
  } cases[] = {
      {"plain", "<R><A>text</A></R>", "text"},
      {"predefined entities", "<R><A>&lt;&amp;&gt;&quot;&apos;</A></R>", "<&>\"'"},
      {"character references", "<R><A>&#65;&#x42;&#x20AC;&#x1F600;</A></R>", "AB\u20ac\U0001F600"},
      {"CDATA is taken as it is", "<R><A><![CDATA[<B>&amp;]]></A></R>", "<B>&amp;"},
      {"text around CDATA and comments", "<R><A>a<!-- c --><![CDATA[b]]>c<?pi x?>d</A></R>", "abcd"},
      {"a comment with markup in it", "<R><A><!-- <A>no</A> -->yes</A></R>", "yes"},
      {"CR LF becomes LF, &#13; stays", "<R><A>a\r\nb&#13;c</A></R>", "a\nb\rc"},
      {"an internal entity", "<!DOCTYPE R [<!ENTITY e \"x&amp;y\">]><R><A>&e;</A></R>", "x&y"},
      {"an entity holding an element", "<!DOCTYPE R [<!ENTITY e \"<A>in</A>\">]><R>&e;</R>", "in"},
      {"UTF-16 with a byte order mark", std::string("\xFF\xFE<\0R\0>\0<\0A\0>\0\xE9\0<\0/\0A\0>\0<\0/\0R\0>\0", 32),
       "\u00e9"},
      {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><A>\xE9</A></R>", "\u00e9"},
      {"the text of A only, not of its children", "<R><A>x<B>y</B>z</A></R>", "xz"},
      {"an empty element", "<R><A/></R>", ""},
  };
  for (const auto& c : cases) {
    XmlElement root;
    std::string why;
    ASSERT_TRUE(qvacme::parse_xml(c.doc, root, why)) << c.what << ": " << why;
    EXPECT_EQ(at(root, {"A"}), c.want) << c.what;
  }
}

TEST(Xml, NamesAreMatchedByNamespaceNotPrefix) {
  const std::string other = "https://route53.amazonaws.com/doc/2013-04-01";
  const struct {
    const char* what;
    std::string doc;
    std::string ns;    // the root's namespace
    std::string want;  // the text of R/A/Name in ns; "<none>": not found
  } cases[] = {
      {"default namespace", std::string("<R xmlns=\"") + kNs + "\"><A><Name>n</Name></A></R>", kNs, "n"},
      {"a prefix", std::string("<p:R xmlns:p=\"") + kNs + "\"><p:A><p:Name>n</p:Name></p:A></p:R>", kNs, "n"},
      {"another prefix in the middle",
       std::string("<R xmlns=\"") + kNs + "\"><q:A xmlns:q=\"" + kNs + "\"><Name>n</Name></q:A></R>", kNs, "n"},
      {"an element of another namespace first",
       std::string("<R xmlns=\"") + kNs + "\"><A><x:Name xmlns:x=\"urn:x\">other</x:Name><Name>n</Name></A></R>",
       kNs, "n"},
      {"the default namespace undone", std::string("<R xmlns=\"") + kNs + "\"><A><Name xmlns=\"\">x</Name></A></R>",
       kNs, "<none>"},
      {"a prefix bound to another namespace",
       std::string("<R xmlns=\"") + kNs + "\" xmlns:p=\"urn:x\"><A><p:Name>x</p:Name></A></R>", kNs, "<none>"},
      {"a namespace name without its final slash", "<R xmlns=\"" + other + "\"><A><Name>n</Name></A></R>", other,
       "n"},
      {"no namespace at all", "<R><A><Name>n</Name></A></R>", "", "n"},
      {"nested of the same name: the outer's own text",
       std::string("<R xmlns=\"") + kNs + "\"><A><Name>outer<Name>inner</Name></Name></A></R>", kNs, "outer"},
  };
  for (const auto& c : cases) {
    XmlElement root;
    std::string why;
    ASSERT_TRUE(qvacme::parse_xml(c.doc, root, why)) << c.what << ": " << why;
    EXPECT_EQ(root.name, "R") << c.what;
    EXPECT_EQ(root.ns, c.ns) << c.what;
    EXPECT_EQ(at(root, {"A", "Name"}), c.want) << c.what;
  }
  // Children of the same name are all there, in order.
  XmlElement root;
  std::string why;
  ASSERT_TRUE(qvacme::parse_xml("<R><V>1</V><W/><V>2<V>3</V></V></R>", root, why)) << why;
  const auto vs = root.all("V");
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0]->text, "1");
  EXPECT_EQ(vs[1]->text, "2");
  EXPECT_EQ(vs[1]->child_text("V"), "3");
}

std::string nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

// Ten levels of ten references each: 10^10 copies of "lol" once expanded.
std::string billion_laughs() {
  std::string doc = "<!DOCTYPE R [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  return doc + "]><R><A>&l10;</A></R>";
}

TEST(Xml, HostileDocumentsAreRefusedInOneLine) {
  const std::string big_text(qvacme::kXmlMaxBytes, 'x');
  const struct {
    const char* what;
    std::string doc;
    const char* why;  // a part of the reason
  } cases[] = {
      {"empty", "", "no element found"},
      {"not XML", "<html><body>Service Unavailable</html>", "mismatched tag"},
      {"cut in the middle", "<R><A>te", "no element found"},
      {"two roots", "<R/><R/>", "junk after document element"},
      {"an undeclared entity", "<R><A>&nbsp;</A></R>", "undefined entity"},
      {"an undeclared prefix", "<p:R/>", "unbound prefix"},
      {"a control character reference", "<R><A>&#1;</A></R>", "reference to invalid character number"},
      {"a surrogate reference", "<R><A>&#xD800;</A></R>", "reference to invalid character number"},
      {"bytes that are not UTF-8", "<R><A>\xC3\x28</A></R>", "not well-formed"},
      {"an overlong UTF-8 form", "<R><A>\xC0\xAF</A></R>", "not well-formed"},
      {"one byte more than 1 MiB", "<R>" + std::string(qvacme::kXmlMaxBytes - 7 + 1, 'x') + "</R>",
       "larger than 1 MiB (1048577 bytes)"},
      {"65 elements deep", nested(65), "more than 64 elements deep"},
      {"the billion laughs", billion_laughs(), "entities expand more than 8 times its size"},
      {"an entity of 1 MiB, used twice",
       "<!DOCTYPE R [<!ENTITY e \"" + std::string(qvacme::kXmlMaxBytes / 2 - 100, 'x') + "\">]><R>&e;&e;&e;</R>",
       "more than 1 MiB of text once its entities are expanded"},
      {"an external entity", "<!DOCTYPE R [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><R>&e;</R>",
       "refers to an external entity (file:///etc/passwd), which is never fetched"},
      {"an external entity by URL",
       "<!DOCTYPE R [<!ENTITY e PUBLIC \"-//x//y\" \"http://127.0.0.1:1/x\">]><R><A>&e;</A></R>",
       "refers to an external entity (http://127.0.0.1:1/x), which is never fetched"},
      {"an entity of an external parameter entity",
       "<!DOCTYPE R [<!ENTITY % p SYSTEM \"file:///etc/passwd\">%p;]><R>&e;</R>",
       "refers to the entity &e; declared outside the document, which is never fetched"},
      {"an entity of an external subset", "<!DOCTYPE R SYSTEM \"http://127.0.0.1:1/r.dtd\"><R>&e;</R>",
       "refers to the entity &e; declared outside the document, which is never fetched"},
  };
  for (const auto& c : cases) {
    XmlElement root;
    root.name = "stale";
    std::string why;
    EXPECT_FALSE(qvacme::parse_xml(c.doc, root, why)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    EXPECT_TRUE(root.name.empty() && root.children.empty()) << c.what;
  }
  // Right at the bounds, the same documents are read.
  XmlElement root;
  std::string why;
  EXPECT_TRUE(qvacme::parse_xml(nested(64), root, why)) << why;
  EXPECT_TRUE(qvacme::parse_xml("<R>" + std::string(qvacme::kXmlMaxBytes - 7, 'x') + "</R>", root, why)) << why;
  EXPECT_EQ(root.text.size(), qvacme::kXmlMaxBytes - 7);
}

TEST(Xml, EveryPrefixOfADocumentIsRefused) {
  const std::string doc = std::string("<?xml version=\"1.0\"?>\n<R xmlns=\"") + kNs +
                          "\"><!-- c --><A>x&amp;<![CDATA[y]]></A><B/></R>";
  for (size_t n = 0; n < doc.size(); ++n) {
    XmlElement root;
    std::string why;
    EXPECT_FALSE(qvacme::parse_xml(doc.substr(0, n), root, why)) << n;
    EXPECT_FALSE(why.empty()) << n;
  }
  XmlElement root;
  std::string why;
  ASSERT_TRUE(qvacme::parse_xml(doc, root, why)) << why;
  EXPECT_EQ(at(root, {"A"}), "x&y");
}

}  // namespace

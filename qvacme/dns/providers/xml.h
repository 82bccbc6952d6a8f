// SPDX-License-Identifier: Apache-2.0
// XML answers of the providers' APIs (Route 53's), read with expat into a
// small tree. expat is loaded at run time, like libcurl and ldns, so only a
// run whose provider reads XML maps it. A document is refused when it is
// larger than kXmlMaxBytes, nests deeper than kXmlMaxDepth, names an
// external entity (never fetched) or expands its entities past a bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvacme {

constexpr size_t kXmlMaxBytes = 1 << 20;   // the document, and its text once expanded
constexpr int kXmlMaxDepth = 64;           // elements inside each other
constexpr size_t kXmlMaxElements = 65536;

struct XmlElement {
  std::string ns;    // namespace name (URI), "" for none; prefixes are resolved away
  std::string name;  // local name
  // The character data directly inside, in order: entities and character
  // references replaced, CDATA sections taken as they are, comments and
  // processing instructions left out.
  std::string text;
  std::vector<XmlElement> children;

  // The first child called name in this element's namespace, or nullptr.
  const XmlElement* child(std::string_view name) const;
  // Every such child, in document order.
  std::vector<const XmlElement*> all(std::string_view name) const;
  // The text of child(name), or "" when there is none.
  std::string child_text(std::string_view name) const;
};

// Loads expat, once for the process: "" when it is there, else why
// ("cannot load libexpat.so.1: ...").
const std::string& load_libexpat();

// Reads document into root. False with why, one line ("line 3: not
// well-formed (invalid token)", "more than 64 elements deep", "larger than
// 1 MiB (1048577 bytes)", "cannot load libexpat.so.1: ...") otherwise.
bool parse_xml(std::string_view document, XmlElement& root, std::string& why);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/xml.h"

// The header declares the bounds on entity expansion only for a build with
// DTD support, as Debian's libexpat1 is (the functions are bound below, so
// a library without them is refused when it is loaded).
#define XML_DTD 1
#include <expat.h>

#include "shared/shared_library.h"
#include "shared/text.h"

namespace qvacme {
namespace {

// The expat functions called here, without their "XML_".
#define QVACME_EXPAT_FUNCTIONS(X)                                                                     \
  X(ParserCreateNS) X(ParserFree) X(SetUserData) X(SetElementHandler) X(SetCharacterDataHandler)      \
  X(SetExternalEntityRefHandler) X(SetSkippedEntityHandler) X(SetParamEntityParsing)                  \
  X(SetBillionLaughsAttackProtectionMaximumAmplification)                                             \
  X(SetBillionLaughsAttackProtectionActivationThreshold) X(Parse) X(StopParser) X(GetErrorCode)       \
  X(ErrorString) X(GetCurrentLineNumber) X(GetCurrentColumnNumber)

struct Expat {
#define QVACME_EXPAT_POINTER(name) decltype(&::XML_##name) name = nullptr;
  QVACME_EXPAT_FUNCTIONS(QVACME_EXPAT_POINTER)
#undef QVACME_EXPAT_POINTER
  std::string why;  // "" once loaded
};

const Expat& expat() {
  static const Expat loaded = [] {
    Expat e;
    SharedLibrary library("libexpat.so.1");
#define QVACME_EXPAT_BIND(name) library.bind(e.name, "XML_" #name);
    QVACME_EXPAT_FUNCTIONS(QVACME_EXPAT_BIND)
#undef QVACME_EXPAT_BIND
    e.why = library.why();
    return e;
  }();
  return loaded;
}

// Between a namespace name and the local name in the names expat reports.
// A namespace name cannot hold it: XML 1.0 has no character U+0001, not
// even as a character reference.
constexpr char kSeparator = '\x01';

// Entities may make a document at most this many times longer once
// expanded, past the first kXmlMaxBytes (expat counts the bytes).
constexpr float kMaxAmplification = 8.0f;

// A name from the document, for a message: printable and not too long.
std::string shown(std::string_view text) { return printable(text.substr(0, 100)); }

struct Parser {
  XML_Parser p = nullptr;
  ~Parser() {
    if (p) expat().ParserFree(p);
  }
};

struct Reader {
  XML_Parser parser;
  XmlElement& root;
  std::vector<XmlElement*> open;  // from the root to the innermost open element
  size_t elements = 0, text_bytes = 0;
  std::string why;  // set by the handler that stopped the parser

  void stop(std::string reason) {
    if (why.empty()) why = std::move(reason);
    expat().StopParser(parser, XML_FALSE);
  }
};

void on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<Reader*>(user);
  if (!r->why.empty()) return;
  if (r->open.size() >= static_cast<size_t>(kXmlMaxDepth))
    return r->stop("more than " + std::to_string(kXmlMaxDepth) + " elements deep");
  if (++r->elements > kXmlMaxElements) return r->stop("more than " + std::to_string(kXmlMaxElements) + " elements");
  // Only the innermost open element gets children, so the pointers to the
  // open ones stay valid while its vector grows.
  XmlElement* e = r->open.empty() ? &r->root : &r->open.back()->children.emplace_back();
  const std::string_view full(name);
  const size_t cut = full.find(kSeparator);
  if (cut == std::string_view::npos) {
    e->name = std::string(full);
  } else {
    e->ns = std::string(full.substr(0, cut));
    e->name = std::string(full.substr(cut + 1));
  }
  r->open.push_back(e);
}

void on_end(void* user, const XML_Char*) {
  auto* r = static_cast<Reader*>(user);
  if (!r->open.empty()) r->open.pop_back();
}

void on_text(void* user, const XML_Char* text, int length) {
  auto* r = static_cast<Reader*>(user);
  if (!r->why.empty() || r->open.empty()) return;
  r->text_bytes += static_cast<size_t>(length);
  if (r->text_bytes > kXmlMaxBytes) return r->stop("more than 1 MiB of text once its entities are expanded");
  r->open.back()->text.append(text, static_cast<size_t>(length));
}

// An external entity would be a file or a URL to fetch: never done.
int on_external_entity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char* system_id,
                       const XML_Char*) {
  auto* r = static_cast<Reader*>(XML_GetUserData(parser));
  if (r->why.empty())
    r->why = std::string("refers to an external entity") + (system_id ? " (" + shown(system_id) + ")" : "") +
             ", which is never fetched";
  return XML_STATUS_ERROR;
}

// Declared, if anywhere, in an external subset or parameter entity, which
// are not read either: its text is unknown.
void on_skipped_entity(void* user, const XML_Char* name, int) {
  static_cast<Reader*>(user)->stop("refers to the entity &" + shown(name) +
                                   "; declared outside the document, which is never fetched");
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view wanted) const {
  for (const XmlElement& c : children)
    if (c.name == wanted && c.ns == ns) return &c;
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::all(std::string_view wanted) const {
  std::vector<const XmlElement*> out;
  for (const XmlElement& c : children)
    if (c.name == wanted && c.ns == ns) out.push_back(&c);
  return out;
}

std::string XmlElement::child_text(std::string_view wanted) const {
  const XmlElement* c = child(wanted);
  return c ? c->text : "";
}

const std::string& load_libexpat() { return expat().why; }

bool parse_xml(std::string_view document, XmlElement& root, std::string& why) {
  root = XmlElement{};
  const Expat& x = expat();
  if (!x.why.empty()) {
    why = x.why;
    return false;
  }
  if (document.size() > kXmlMaxBytes) {
    why = "larger than 1 MiB (" + std::to_string(document.size()) + " bytes)";
    return false;
  }
  Parser parser;
  parser.p = x.ParserCreateNS(nullptr, kSeparator);
  if (!parser.p) {
    why = "cannot start an XML parser (out of memory)";
    return false;
  }
  Reader reader{parser.p, root, {}, 0, 0, {}};
  x.SetUserData(parser.p, &reader);
  x.SetElementHandler(parser.p, on_start, on_end);
  x.SetCharacterDataHandler(parser.p, on_text);
  x.SetExternalEntityRefHandler(parser.p, on_external_entity);
  x.SetSkippedEntityHandler(parser.p, on_skipped_entity);
  // Neither the external subset nor external parameter entities are read.
  x.SetParamEntityParsing(parser.p, XML_PARAM_ENTITY_PARSING_NEVER);
  if (!x.SetBillionLaughsAttackProtectionActivationThreshold(parser.p, kXmlMaxBytes) ||
      !x.SetBillionLaughsAttackProtectionMaximumAmplification(parser.p, kMaxAmplification)) {
    why = "cannot bound the expansion of entities in expat";
    return false;
  }
  if (x.Parse(parser.p, document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK) return true;
  const XML_Error code = x.GetErrorCode(parser.p);
  if (!reader.why.empty()) {
    why = reader.why;
  } else if (code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) {
    why = "its entities expand more than " + std::to_string(static_cast<int>(kMaxAmplification)) +
          " times its size";
  } else {
    const XML_LChar* text = x.ErrorString(code);
    why = "line " + std::to_string(x.GetCurrentLineNumber(parser.p)) + ", column " +
          std::to_string(x.GetCurrentColumnNumber(parser.p) + 1) + ": " + (text ? text : "not read");
  }
  root = XmlElement{};
  return false;
}

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// Route 53's answers through qvacme's XML reader (expat) and the route53
// provider's readers: every input is offered to each of them. Whatever is
// accepted stays within the reader's bounds and holds strict UTF-8, ids
// that can go into a request's path, and TXT values that come back the
// same from the change qvacme would send; whatever is refused says why in
// one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dns/providers/route53_xml.h"
#include "dns/providers/xml.h"
#include "utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_refusal(const std::string& why) {
  check(!why.empty() && qvfuzz::valid_utf8(why) && qvfuzz::one_line(why));
}

void check_id(const std::string& id) {
  check(id.size() <= 32);
  for (char c : id) check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

// Returns the number of elements at and below e.
size_t check_tree(const qvacme::XmlElement& e, int depth, size_t& text_bytes) {
  check(depth <= qvacme::kXmlMaxDepth);
  check(!e.name.empty() && qvfuzz::valid_utf8(e.name) && qvfuzz::valid_utf8(e.ns) && qvfuzz::valid_utf8(e.text));
  text_bytes += e.text.size();
  size_t elements = 1;
  for (const auto& c : e.children) elements += check_tree(c, depth + 1, text_bytes);
  return elements;
}

// The values of the change request body, read as the test reads it.
std::vector<std::string> values_of_request(const std::string& body) {
  qvacme::XmlElement root;
  std::string why;
  check(qvacme::parse_xml(body, root, why));
  const qvacme::XmlElement* e = &root;
  for (const char* step : {"ChangeBatch", "Changes", "Change", "ResourceRecordSet", "ResourceRecords"}) {
    e = e->child(step);
    check(e != nullptr);
  }
  std::vector<std::string> values;
  for (const qvacme::XmlElement* r : e->all("ResourceRecord")) values.push_back(r->child_text("Value"));
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string doc(reinterpret_cast<const char*>(data), size);
  std::string why;

  qvacme::XmlElement root;
  if (qvacme::parse_xml(doc, root, why)) {
    size_t text_bytes = 0;
    check(check_tree(root, 1, text_bytes) <= qvacme::kXmlMaxElements);
    check(text_bytes <= qvacme::kXmlMaxBytes);
  } else {
    check_refusal(why);
  }

  std::string id;
  why.clear();
  if (qvacme::route53_zone_id(doc, "example.com", id, why))
    check_id(id);
  else
    check_refusal(why);

  qvacme::Route53RecordSet set{60, {}};
  why.clear();
  if (qvacme::route53_txt_set(doc, "_acme-challenge.example.com", set, why)) {
    check(set.ttl >= 0);
    for (const auto& v : set.values) check(qvfuzz::valid_utf8(v));
    if (!set.values.empty())
      check(values_of_request(qvacme::route53_change_request("UPSERT", "_acme-challenge.example.com", set)) ==
            set.values);
  } else {
    check_refusal(why);
  }

  for (const char* operation : {"ChangeResourceRecordSets", "GetChange"}) {
    std::string status;
    why.clear();
    if (qvacme::route53_change_info(doc, operation, id, status, why)) {
      check(!id.empty());
      check_id(id);
      check(status == "PENDING" || status == "INSYNC");
    } else {
      check_refusal(why);
    }
  }

  std::string code, message;
  if (qvacme::route53_error(doc, code, message)) check(!code.empty());
  for (const std::string* text : {&code, &message}) check(qvfuzz::valid_utf8(*text) && qvfuzz::one_line(*text));
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/route53_xml.h"

#include <cctype>
#include <climits>

#include "dns/providers/xml.h"
#include "shared/text.h"

namespace qvacme {
namespace {

// A text of the answer, for a message: printable and not too long.
std::string shown(const std::string& text, size_t limit = 100) {
  return text.size() > limit ? printable(text.substr(0, limit)) + "..." : printable(text);
}

// The answer to operation as a tree whose root is operation's response in
// Route 53's namespace (with whatever prefix it is bound to).
bool read_answer(const std::string& answer, const std::string& operation, XmlElement& root, std::string& why) {
  const std::string expected = operation + "Response";
  if (!parse_xml(answer, root, why)) {
    why = operation + "'s answer: " + why;
    return false;
  }
  if (root.ns != kRoute53Namespace || root.name != expected) {
    why = operation + "'s answer is " + (root.ns.empty() ? "" : "{" + shown(root.ns) + "}") + shown(root.name) +
          ", not {" + kRoute53Namespace + "}" + expected;
    return false;
  }
  return true;
}

// An id of Route 53's ("/hostedzone/Z1D633PJN98FT9") without its prefix:
// letters and digits, as it goes into the paths of later requests.
bool take_id(const std::string& text, const std::string& prefix, std::string& id) {
  id = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

bool take_ttl(const std::string& text, int& ttl) {
  if (text.empty() || text.size() > 10) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT_MAX) return false;
  ttl = static_cast<int>(v);
  return true;
}

std::string without_final_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // A parser reads a literal CR as a line feed.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string route53_change_request(const char* action, const std::string& name, const Route53RecordSet& set) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ChangeResourceRecordSetsRequest xmlns=\"" +
                     std::string(kRoute53Namespace) + "\"><ChangeBatch><Changes><Change><Action>" + action +
                     "</Action><ResourceRecordSet><Name>" + xml_escape(name) + ".</Name><Type>TXT</Type><TTL>" +
                     std::to_string(set.ttl) + "</TTL><ResourceRecords>";
  for (const std::string& v : set.values) body += "<ResourceRecord><Value>" + xml_escape(v) + "</Value></ResourceRecord>";
  body += "</ResourceRecords></ResourceRecordSet></Change></Changes></ChangeBatch></ChangeResourceRecordSetsRequest>";
  return body;
}

bool route53_zone_id(const std::string& answer, const std::string& zone, std::string& id, std::string& why) {
  XmlElement root;
  if (!read_answer(answer, "ListHostedZonesByName", root, why)) return false;
  const XmlElement* zones = root.child("HostedZones");
  if (!zones) {
    why = "ListHostedZonesByName's answer holds no HostedZones";
    return false;
  }
  id.clear();
  for (const XmlElement* z : zones->all("HostedZone")) {
    if (lower_case(without_final_dot(z->child_text("Name"))) != zone) continue;
    std::string found;
    if (!take_id(z->child_text("Id"), "/hostedzone/", found)) {
      why = "ListHostedZonesByName's answer gives the zone " + shown(zone) + " the id " +
            shown(z->child_text("Id")) + ", not one of letters and digits";
      return false;
    }
    const XmlElement* config = z->child("Config");
    const bool is_private = config && config->child_text("PrivateZone") == "true";
    if (id.empty() || !is_private) id = found;
    if (!is_private) break;
  }
  return true;
}

bool route53_txt_set(const std::string& answer, const std::string& name, Route53RecordSet& set, std::string& why) {
  XmlElement root;
  if (!read_answer(answer, "ListResourceRecordSets", root, why)) return false;
  const XmlElement* sets = root.child("ResourceRecordSets");
  if (!sets) {
    why = "ListResourceRecordSets's answer holds no ResourceRecordSets";
    return false;
  }
  // The list starts at name, or at the next set when name has none.
  for (const XmlElement* s : sets->all("ResourceRecordSet")) {
    if (lower_case(without_final_dot(s->child_text("Name"))) != name || s->child_text("Type") != "TXT") continue;
    Route53RecordSet found;
    if (!take_ttl(s->child_text("TTL"), found.ttl)) {
      why = "ListResourceRecordSets's answer gives the TXT set of " + shown(name) + " the TTL " +
            shown(s->child_text("TTL")) + ", not a number of seconds";
      return false;
    }
    if (const XmlElement* records = s->child("ResourceRecords"))
      for (const XmlElement* r : records->all("ResourceRecord")) found.values.push_back(r->child_text("Value"));
    set = std::move(found);
    return true;
  }
  return true;
}

bool route53_change_info(const std::string& answer, const char* what, std::string& id, std::string& status,
                         std::string& why) {
  const std::string operation = what;
  XmlElement root;
  if (!read_answer(answer, operation, root, why)) return false;
  const XmlElement* info = root.child("ChangeInfo");
  if (!info) {
    why = operation + "'s answer holds no ChangeInfo";
    return false;
  }
  if (!take_id(info->child_text("Id"), "/change/", id)) {
    why = operation + "'s answer names the change " + shown(info->child_text("Id")) +
          ", not an id of letters and digits";
    return false;
  }
  status = info->child_text("Status");
  if (status != "PENDING" && status != "INSYNC") {
    why = operation + "'s answer gives the change " + id + " the status " + shown(status) +
          ", not PENDING or INSYNC";
    return false;
  }
  return true;
}

bool route53_error(const std::string& answer, std::string& code, std::string& message) {
  XmlElement root;
  std::string why;
  code.clear();
  message.clear();
  if (!parse_xml(answer, root, why) || root.ns != kRoute53Namespace) return false;
  if (root.name == "ErrorResponse") {
    const XmlElement* error = root.child("Error");
    if (!error) return false;
    code = shown(error->child_text("Code"));
    message = shown(error->child_text("Message"), 1000);
  } else if (root.name == "InvalidChangeBatch") {
    code = "InvalidChangeBatch";
    std::string joined;
    if (const XmlElement* messages = root.child("Messages"))
      for (const XmlElement* m : messages->all("Message")) joined += (joined.empty() ? "" : "; ") + m->text;
    if (joined.empty()) joined = root.child_text("Message");
    message = shown(joined, 1000);
  }
  return !code.empty();
}

}  // namespace qvacme

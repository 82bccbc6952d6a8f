// SPDX-License-Identifier: Apache-2.0
#include "dns/caa.h"

#include <algorithm>
#include <cstdio>

#include "dns/dns_reply.h"

namespace qvacme {
namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool wsp(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

bool parse_issue_value(const std::string& text, IssueValue& out) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && wsp(text[i])) ++i;
  };
  skip();
  const size_t start = i;
  while (i < text.size() && (alnum(text[i]) || text[i] == '-' || text[i] == '.')) ++i;
  out.issuer = lower(text.substr(start, i - start));
  if (!out.issuer.empty()) {
    size_t label = 0;
    for (size_t k = 0; k <= out.issuer.size(); ++k) {
      if (k < out.issuer.size() && out.issuer[k] != '.') continue;
      const std::string part = out.issuer.substr(label, k - label);
      if (part.empty() || part.front() == '-' || part.back() == '-') return false;
      label = k + 1;
    }
  }
  skip();
  if (i == text.size()) return true;
  if (text[i] != ';') return false;
  ++i;
  for (;;) {
    skip();
    if (i == text.size()) return true;
    const size_t tag_start = i;
    while (i < text.size() && (alnum(text[i]) || text[i] == '-')) ++i;
    const std::string tag = text.substr(tag_start, i - tag_start);
    if (tag.empty() || !alnum(tag.front()) || !alnum(tag.back())) return false;
    skip();
    if (i == text.size() || text[i] != '=') return false;
    ++i;
    skip();
    const size_t value_start = i;
    while (i < text.size() && text[i] > 0x20 && text[i] < 0x7f && text[i] != ';') ++i;
    out.parameters.emplace_back(lower(tag), text.substr(value_start, i - value_start));
    skip();
    if (i == text.size()) return true;
    if (text[i] != ';') return false;
    ++i;
  }
}

namespace {

// Why the parameters of a record that names the authority keep it from
// allowing this request, or "".
std::string parameters_problem(const IssueValue& v, const CaaRequest& request) {
  for (const auto& [tag, value] : v.parameters) {
    if (tag == "accounturi") {
      if (request.account_uri.empty()) return "allows only the account " + value + ", and there is no account yet";
      if (value != request.account_uri) return "allows only the account " + value + ", not " + request.account_uri;
    } else if (tag == "validationmethods") {
      bool listed = false;
      size_t from = 0;
      for (;;) {
        const size_t comma = value.find(',', from);
        if (lower(value.substr(from, comma - from)) == request.method) listed = true;
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      if (!listed) return "allows only the validation methods " + value + ", not " + request.method;
    }
  }
  return "";
}

}  // namespace

namespace {

// text as a zone file's quoted string holds it: quotes and backslashes
// escaped, bytes outside printable ASCII as \NNN, so it is one line of ASCII.
std::string zone_text(const std::string& text) {
  std::string value;
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') value += '\\';
    if (c < 0x20 || c >= 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03u", c);
      value += esc;
    } else {
      value += static_cast<char>(c);
    }
  }
  return value;
}

}  // namespace

std::string caa_text(const CaaProperty& p) {
  return std::to_string(p.flags) + " " + zone_text(p.tag) + " \"" + zone_text(p.value) + "\"";
}

CaaVerdict judge_caa(const std::vector<CaaProperty>& relevant, const CaaRequest& request) {
  CaaVerdict verdict;
  if (relevant.empty()) {
    verdict.why = "no CAA records: any authority may issue";
    return verdict;
  }
  // An authority refuses a set holding a critical property it does not know;
  // these three are the ones every authority knows.
  for (const auto& p : relevant) {
    const std::string tag = lower(p.tag);
    if ((p.flags & 0x80) && tag != "issue" && tag != "issuewild" && tag != "iodef") {
      verdict.kind = CaaVerdict::Kind::kRefused;
      verdict.why = caa_text(p) + ": a critical property that an authority which does not know it must refuse";
      return verdict;
    }
  }
  // A wildcard is judged by issuewild when there is any, else by issue;
  // any other name by issue alone.
  const bool by_issuewild =
      request.wildcard && std::any_of(relevant.begin(), relevant.end(),
                                      [](const CaaProperty& p) { return lower(p.tag) == "issuewild"; });
  const std::string wanted = by_issuewild ? "issuewild" : "issue";
  std::vector<const CaaProperty*> set;
  for (const auto& p : relevant)
    if (lower(p.tag) == wanted) set.push_back(&p);
  if (set.empty()) {
    verdict.why = "CAA records, but no " + wanted + " property: any authority may issue";
    return verdict;
  }

  std::vector<std::string> identities;
  for (const auto& id : request.identities) {
    std::string n = lower(id);
    while (!n.empty() && n.back() == '.') n.pop_back();
    identities.push_back(n);
  }
  std::vector<std::string> reasons;   // records naming the authority, and why they do not allow
  std::vector<std::string> possible;  // with the identity unknown: issuers that may be it
  std::vector<std::string> others;    // issuers that are not the authority
  for (const CaaProperty* p : set) {
    IssueValue v;
    if (!parse_issue_value(p->value, v)) {
      reasons.push_back(caa_text(*p) + " is malformed and allows no one");
      continue;
    }
    if (v.issuer.empty()) continue;  // ";": no one
    const bool known = !identities.empty();
    if (known && std::find(identities.begin(), identities.end(), v.issuer) == identities.end()) {
      others.push_back(zone_text(v.issuer));
      continue;
    }
    if (const std::string why = parameters_problem(v, request); !why.empty()) {
      reasons.push_back(caa_text(*p) + " " + why);
      continue;
    }
    if (known) {
      verdict.why = caa_text(*p) + " allows this authority";
      return verdict;
    }
    possible.push_back(zone_text(v.issuer));
  }
  if (!possible.empty()) {
    verdict.kind = CaaVerdict::Kind::kUnknown;
    verdict.why = wanted + " allows " + join(possible, ", ") +
                  "; the authority's directory names no CAA identity, so whether it is one is not known";
    return verdict;
  }
  verdict.kind = CaaVerdict::Kind::kRefused;
  if (!reasons.empty()) {
    verdict.why = join(reasons, "; ");
  } else if (!others.empty()) {
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    verdict.why = wanted + " allows only " + join(others, ", ") + ", not the authority (" + join(identities, ", ") + ")";
  } else {
    verdict.why = wanted + " allows no authority at all";
  }
  return verdict;
}

bool find_relevant_caa(DnsTransport& dns, const std::vector<DnsServer>& resolvers, const std::string& name,
                       CaaRecordSet& out, std::string& error) {
  out = CaaRecordSet{};
  auto through = [&] {
    if (resolvers.empty()) return std::string("the system's resolvers");
    std::vector<std::string> list;
    for (const auto& r : resolvers) list.push_back(to_string(r));
    return join(list, ", ");
  };
  // The root holds no CAA records worth asking for.
  for (std::string at = name; !at.empty(); at = dns_parent(at)) {
    const std::vector<DnsOutcome> o = dns.exchange({DnsQuestion{resolvers, true, at, kDnsCaa}});
    if (o[0].status != DnsOutcome::Status::kAnswer) {
      error = through() + ": " + o[0].error + " for the CAA records of " + at;
      return false;
    }
    const DnsReply& r = o[0].reply;
    if (r.rcode != kRcodeNoError && r.rcode != kRcodeNxDomain) {
      // An authority that cannot read the records may not issue either.
      error = through() + ": " + dns_rcode_text(r.rcode) + " for the CAA records of " + at;
      return false;
    }
    // Behind an alias the records sit at its target, in the same answer.
    for (const auto& rec : r.answers)
      if (rec.type == kDnsCaa) out.properties.push_back(CaaProperty{rec.caa_flags, rec.caa_tag, rec.data});
    if (!out.properties.empty()) {
      out.owner = at;
      return true;
    }
  }
  return true;
}

}  // namespace qvacme

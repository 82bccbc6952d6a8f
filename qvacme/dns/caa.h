// SPDX-License-Identifier: Apache-2.0
// CAA (RFC 8659, with the account and method parameters of RFC 8657): does
// a name's relevant CAA record set let this authority issue for it, to this
// account, validated by dns-01? The lookup climbs the name through the
// resolvers; the judgement is a pure function of the records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_client.h"

namespace qvacme {

struct CaaProperty {
  uint8_t flags = 0;
  std::string tag;    // as written; tags compare without regard to case
  std::string value;
};

struct CaaRequest {
  bool wildcard = false;                // the name is "*.something"
  std::vector<std::string> identities;  // the authority's issuer domain names; empty: not known
  std::string account_uri;              // "" while no account exists
  std::string method = "dns-01";
};

struct CaaVerdict {
  enum class Kind {
    kAllowed,  // issuance is allowed
    kRefused,  // no record lets this authority, account and method issue
    kUnknown,  // some record may, but the authority's identity is not known
  };
  Kind kind = Kind::kAllowed;
  std::string why;  // one line: what allows it, or what stands in the way
};

// An issue or issuewild value (the dns-persist-01 record has the same form).
struct IssueValue {
  std::string issuer;  // in lower case; "" allows no one
  std::vector<std::pair<std::string, std::string>> parameters;  // tags in lower case
};

// The value grammar of RFC 8659 section 4.2: [issuer-domain-name] [";"
// [tag "=" value *(";" tag "=" value)]], with blanks around every part.
// False when text does not follow it.
bool parse_issue_value(const std::string& text, IssueValue& out);

// The verdict of the relevant record set (every record of it, of any tag).
CaaVerdict judge_caa(const std::vector<CaaProperty>& relevant, const CaaRequest& request);

struct CaaRecordSet {
  std::string owner;  // where it was found; "" when no name up to the top-level domain has one
  std::vector<CaaProperty> properties;
};

// The relevant record set of name (normalized, without "*."): the CAA
// records at name, else at its parent, and so on below the root, asked
// through the resolvers (empty: the system's). Aliases are the resolvers'
// to follow. False with error when a question gets no usable answer.
bool find_relevant_caa(DnsTransport& dns, const std::vector<DnsServer>& resolvers, const std::string& name,
                       CaaRecordSet& out, std::string& error);

// "0 issue \"ca.example; accounturi=...\"", as zone files write it.
std::string caa_text(const CaaProperty& property);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// DNS replies (RFC 1035 wire format) read into records, for the propagation
// check: the header bits it needs and the Internet-class records of all
// three sections; records of other classes are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvacme {

enum DnsType : uint16_t {
  kDnsA = 1,
  kDnsNs = 2,
  kDnsCname = 5,
  kDnsSoa = 6,
  kDnsTxt = 16,
  kDnsAaaa = 28,
  kDnsCaa = 257,
};

constexpr uint16_t kDnsClassIn = 1;

enum DnsRcode : int {
  kRcodeNoError = 0,
  kRcodeFormErr = 1,
  kRcodeServFail = 2,
  kRcodeNxDomain = 3,
  kRcodeNotImp = 4,
  kRcodeRefused = 5,
};

// A response code in words: "server failure" (SERVFAIL), "refused",
// "not implemented" (NOTIMP), "format error" (FORMERR), else "response code N".
std::string dns_rcode_text(int rcode);

struct DnsRecord {
  std::string name;  // owner, lower case, no final dot ("" is the root)
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  // NS, CNAME: the name pointed to; SOA: the primary server's name (all in
  // the same form as name). A, AAAA: the address as text. TXT: its strings
  // joined, as an authority reads a challenge record. CAA: the value.
  std::string data;
  // CAA only: the flags byte and the tag as written (RFC 8659 section 4.1).
  uint8_t caa_flags = 0;
  std::string caa_tag;
};

struct DnsReply {
  uint16_t id = 0;
  bool authoritative = false;
  bool truncated = false;
  int rcode = 0;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;
};

// Reads a whole reply. False, with a reason in error, for anything short of
// a complete, well-formed message: a cut record, a name past 255 bytes, a
// compression pointer that does not point back.
bool parse_dns_reply(const uint8_t* data, size_t len, DnsReply& out, std::string& error);

// The form names take in DnsRecord: lower case, without the final dot.
std::string normalize_dns_name(const std::string& name);

// True when name is zone or lies below it (every name lies below the root "").
bool dns_name_within(const std::string& name, const std::string& zone);

// The name one label up ("" above a single label, and for the root).
std::string dns_parent(const std::string& name);

// "example.org", or "." for the root.
std::string dns_display(const std::string& name);

}  // namespace qvacme

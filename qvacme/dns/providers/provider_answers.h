// SPDX-License-Identifier: Apache-2.0
// What the HTTP API providers read from their APIs' answers, apart from the
// requests, so that it can be tried on any answer. Each is defined in its
// provider's file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dns/providers/acme_dns.h"
#include "shared/json.h"

namespace qvacme {

// Cloudflare's envelope {"success","errors","result"}: ok for a 2xx
// status with "success": true (result is then "result"); else, when the
// envelope names an error, its first one's code (0 for none) and message.
struct CloudflareAnswer {
  bool ok = false;
  JsonValue result;
  bool has_error = false;
  long code = 0;
  std::string message;
};
CloudflareAnswer read_cloudflare_answer(int status, const std::string& body);
// Of a zone list's result, the id of the zone called name ("" for none).
std::string cloudflare_zone_id(const JsonValue& result, const std::string& name);
// Of a record list's result, the TXT records at name: (id, value) each.
std::vector<std::pair<std::string, std::string>> cloudflare_txt_records(const JsonValue& result,
                                                                        const std::string& name);

// Of PowerDNS's zone list, the longest zone holding name (absolute, lower
// case); "" for none.
std::string powerdns_zone_for(const JsonValue& zones, const std::string& name);
// The TXT record set at a name as PowerDNS gives it; ttl 0 when there is none.
struct PowerDnsRecordSet {
  struct Record {
    std::string content;  // as the API writes it (quoted)
    bool disabled = false;
  };
  struct Comment {
    std::string content, account;
    long long modified_at = 0;
  };
  long long ttl = 0;
  std::vector<Record> records;
  std::vector<Comment> comments;
};
// Of a zone as PowerDNS gives it, the TXT set at name (its records, their
// disabled flags, its comments and TTL) added to out; false when the zone
// has no "rrsets" array.
bool powerdns_txt_set(const JsonValue& zone, const std::string& name, PowerDnsRecordSet& out);

// Of an acme-dns register answer, the account; false when a field is
// missing or not a plain word (they go into a credentials file, one a
// line, unquoted). The answer's password is wiped either way.
bool read_acme_dns_account(JsonValue& answer, AcmeDnsAccount& account);

}  // namespace qvacme

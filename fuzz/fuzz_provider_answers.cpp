// SPDX-License-Identifier: Apache-2.0
// What the HTTP API providers read from their APIs' answers: Cloudflare's
// envelope and the zones and TXT records in its result (first byte 0 mod 4;
// its top bit makes the status 403), PowerDNS's zone list (1) and zone
// (2), and acme-dns's register answer (3). Every text read is valid UTF-8,
// a message as shown is one line, the zone found holds the name, and an
// acme-dns account written as a credentials file reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dns/providers/provider.h"
#include "dns/providers/provider_answers.h"
#include "shared/json.h"
#include "shared/text.h"
#include "utf8_check.h"

namespace {

using qvacme::JsonValue;

constexpr char kName[] = "_acme-challenge.www.example.org";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_text(const std::string& text) { check(qvfuzz::valid_utf8(text)); }

void check_line(const std::string& text) { check(qvfuzz::valid_utf8(text) && qvfuzz::one_line(text)); }

void cloudflare(int status, const std::string& body) {
  const qvacme::CloudflareAnswer answer = qvacme::read_cloudflare_answer(status, body);
  check(!(answer.ok && answer.has_error));
  check(!answer.ok || status / 100 == 2);
  if (answer.has_error) check_line(qvacme::printable(answer.message));
  check_text(qvacme::cloudflare_zone_id(answer.result, kName));
  for (const auto& [id, value] : qvacme::cloudflare_txt_records(answer.result, kName)) {
    check_text(id);
    check_text(value);
  }
}

void powerdns_zones(const std::string& body) {
  JsonValue zones;
  if (!qvacme::parse_json(body, zones)) return;
  const std::string zone = qvacme::powerdns_zone_for(zones, kName);
  check_text(zone);
  if (zone.empty()) return;
  // The name itself or a parent of it, on a label boundary.
  const std::string want = std::string(kName) + ".";
  check(zone.size() <= want.size() && want.compare(want.size() - zone.size(), zone.size(), zone) == 0);
  check(zone.size() == want.size() || want[want.size() - zone.size() - 1] == '.');
}

void powerdns_zone(const std::string& body) {
  JsonValue zone;
  if (!qvacme::parse_json(body, zone)) return;
  qvacme::PowerDnsRecordSet set;
  if (!qvacme::powerdns_txt_set(zone, kName, set)) check(set.records.empty() && set.comments.empty());
  for (const auto& r : set.records) check_text(r.content);
  for (const auto& c : set.comments) {
    check_text(c.content);
    check_text(c.account);
  }
}

void acme_dns_register(const std::string& body) {
  JsonValue answer;
  if (!qvacme::parse_json(body, answer)) return;
  qvacme::AcmeDnsAccount account;
  const bool ok = qvacme::read_acme_dns_account(answer, account);
  for (const auto& [key, member] : answer.members)
    if (key == "password") check(member.text.empty());  // wiped
  if (!ok) return;
  std::string file = qvacme::acme_dns_credentials_text("https://auth.example.org", account);
  check_text(file);
  qvacme::Secrets back;
  std::string why;
  check(qvacme::parse_credentials(file, "fuzz", back, why));
  check(back.get("ACMEDNS_USERNAME") == account.username && back.get("ACMEDNS_PASSWORD") == account.password &&
        back.get("ACMEDNS_SUBDOMAIN") == account.subdomain && back.get("ACMEDNS_FULLDOMAIN") == account.fulldomain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: cloudflare(data[0] & 0x80 ? 403 : 200, body); break;
    case 1: powerdns_zones(body); break;
    case 2: powerdns_zone(body); break;
    default: acme_dns_register(body); break;
  }
  return 0;
}

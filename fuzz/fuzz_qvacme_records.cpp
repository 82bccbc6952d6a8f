// SPDX-License-Identifier: Apache-2.0
// What check and persist --check read from DNS answers: the CAA records of a
// reply, judged for a name and its wildcard with and without the
// authority's identities and account, and the reply as one server's view
// of a challenge record (its TXT values, an alias, a delegation). Every
// verdict, record and view as shown is one line of valid UTF-8, and a
// delegation is to a zone between the zone asked and the name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dns/caa.h"
#include "dns/dns_reply.h"
#include "dns/propagation.h"
#include "utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_line(const std::string& text) { check(qvfuzz::valid_utf8(text) && qvfuzz::one_line(text)); }

void server_view(const qvacme::DnsReply& reply) {
  using Check = qvacme::PropagationCheck;
  const std::string name = "_acme-challenge.www.example.org", zone = "example.org";
  qvacme::DnsOutcome outcome;
  outcome.status = qvacme::DnsOutcome::Status::kAnswer;
  outcome.reply = reply;
  const Check::View v = Check::classify(outcome, name, zone);
  switch (v.kind) {
    case Check::ViewKind::kValues: check(v.target.empty() && v.ns.empty()); break;
    case Check::ViewKind::kAlias: check(v.texts.empty()); check_line(v.target); break;
    case Check::ViewKind::kReferral:
      check(v.target != zone && qvacme::dns_name_within(v.target, zone) && qvacme::dns_name_within(name, v.target));
      check(!v.ns.empty());
      check_line(v.target);
      break;
    case Check::ViewKind::kError: check(!v.error.empty()); check_line(v.error); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  qvacme::DnsReply reply;
  std::string error;
  if (!qvacme::parse_dns_reply(exact.get(), size, reply, error)) return 0;
  server_view(reply);
  std::vector<qvacme::CaaProperty> relevant;
  for (const auto& r : reply.answers) {
    if (r.type == qvacme::kDnsCaa) {
      relevant.push_back(qvacme::CaaProperty{r.caa_flags, r.caa_tag, r.data});
      check_line(qvacme::caa_text(relevant.back()));
    }
  }
  for (bool wildcard : {false, true}) {
    for (int known = 0; known < 2; known++) {
      qvacme::CaaRequest request;
      request.wildcard = wildcard;
      if (known) {
        request.identities = {"ca.example", "Other.Example."};
        request.account_uri = "https://ca.example/acct/1";
      }
      const qvacme::CaaVerdict v = qvacme::judge_caa(relevant, request);
      check_line(v.why);
      check(!v.why.empty());
    }
  }
  return 0;
}

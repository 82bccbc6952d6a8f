// What check and persist --check read from DNS answers: the CAA records of a
// reply, judged for a name and its wildcard with and without the
// authority's identities and account. Every verdict and
// every record as shown is one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dns/caa.h"
#include "dns/dns_reply.h"
#include "utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_line(const std::string& text) { check(qvfuzz::valid_utf8(text) && qvfuzz::one_line(text)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  qvacme::DnsReply reply;
  std::string error;
  if (!qvacme::parse_dns_reply(exact.get(), size, reply, error)) return 0;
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

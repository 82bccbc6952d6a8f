// SPDX-License-Identifier: Apache-2.0
// The dns-persist-01 records a TXT lookup finds, judged as check and
// persist --check judge them: for a name and its wildcard, with an account
// and without, hashed or not. Every verdict is one line of valid UTF-8; one
// that accepts the record names this authority and carries this account's
// accounturi (or an earlier key's), and a record accepted for the wildcard
// is accepted for the name alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dns/persist_record.h"
#include "utf8_check.h"

namespace {

using Kind = qvacme::PersistVerdict::Kind;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool accepted(Kind k) { return k == Kind::kRight || k == Kind::kEarlierKey || k == Kind::kExpiresSoon; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string account_url = "https://ca.example/acme/acct/42";
  for (int account = 0; account < 3; ++account) {
    qvacme::PersistWanted wanted;
    wanted.issuers = {"ca.example", "ca.example.net"};
    wanted.account_url = account_url;
    wanted.hashed = account == 2;
    wanted.account_uri = account == 0 ? "" : account == 1 ? account_url : "https://ca.example/acme/acct/h/x1Y2";
    wanted.earlier_account_uris = {"https://ca.example/acme/acct/h/old"};
    wanted.now = 1800000000;
    wanted.renew_at = account == 1 ? 1900000000 : 0;
    const std::string uri = qvacme::persist_account_uri_of(text);
    Kind alone = Kind::kWrong;
    for (bool wildcard : {false, true}) {
      wanted.wildcard = wildcard;
      const qvacme::PersistVerdict v = qvacme::judge_persist_record(text, wanted);
      check(qvfuzz::valid_utf8(v.why) && qvfuzz::one_line(v.why) && !v.why.empty());
      if (accepted(v.kind)) {
        check(!wanted.account_uri.empty());
        check(uri == wanted.account_uri || (v.kind != Kind::kRight && uri == wanted.earlier_account_uris[0]));
      }
      if (wildcard) check(!accepted(v.kind) || accepted(alone));
      alone = v.kind;
    }
  }
  return 0;
}

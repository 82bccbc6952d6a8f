// SPDX-License-Identifier: Apache-2.0
// The persistent TXT record of the dns-persist-01 challenge: its name and
// the text it holds. The record format follows a draft that still moves,
// so everything about it is decided here and nowhere else.
#ifndef QUIVAREL_ACME_PERSIST_RECORD_H_
#define QUIVAREL_ACME_PERSIST_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_tokenizer.h"

namespace quivarel {

// The challenge type as the authority names it.
constexpr char kPersistChallenge[] = "dns-persist-01";

// "_validation-persist.<domain>" into out (NUL-terminated, cut to fit);
// domain is the base name, without "*.".
void persist_record_name(std::string_view domain, char *out, std::size_t room);

// "<issuer>; accounturi=<account_url>", then "; policy=wildcard" when the
// record must also cover the wildcard of the name, then
// "; persistUntil=<seconds since 1970>" when persist_until is above 0.
// Returns the length, or -1 when it does not fit in room (out is then "").
int persist_record_value(std::string_view issuer, std::string_view account_url, bool wildcard,
                         int64_t persist_until, char *out, std::size_t room);

// The most issuer domain names a challenge may list; the draft has a client
// refuse a longer list.
constexpr int kMaxIssuerDomains = 10;

// An issuer domain name from the contents of a JSON string token: escapes
// decoded, ASCII letters lower-cased and one trailing dot dropped, into
// name. Returns nullptr, or why the text is no name a record may carry
// (LDH labels of 1 to 63 characters, no hyphen at either end, at most 253
// characters in all).
const char *issuer_domain_problem(std::string_view token_text, std::string &name);

// Whether url can be a record's accounturi: 0, or -1 with the error text
// set. It must be an https URL of printable ASCII without blanks, ';' or
// '"', since any of those would end the parameter or start another one.
int check_record_account_url(std::string_view url);

// How the authority wants the account named in a record: the account URL
// itself (the first draft), or, when its directory gives an
// "accountHashPrefix", "<prefix>sha-256/<hash>" (later drafts, which no
// longer accept the plain URL).
struct PersistForm {
  bool hashed = false;
  std::string prefix;  // decoded, checked; only when hashed
};

// The form of the authority read by acme_init: 0, or -1 with the error text
// set when its accountHashPrefix could not start a record's value. There is
// no falling back to the plain URL then: that authority would refuse it.
int persist_form(PersistForm &form);

// The accounturi for a record at _validation-persist.<domain>: the account URL,
// or the prefix, "sha-256/" and the unpadded base64url of
// SHA-256(one octet of domain's length || domain in lower case ||
// thumbprint, the 43 base64url characters of the account key's RFC 7638
// thumbprint || account_url). 0, or -1 with the error text set.
int persist_account_uri(const PersistForm &form, std::string_view domain, std::string_view thumbprint,
                        std::string_view account_url, std::string &out);

// The latest persistUntil a record may name: 9999-12-31T23:59:59Z.
constexpr int64_t kMaxPersistUntil = 253402300799;

// A host's optional "persist_until" member of doc: 0 when it is absent or
// null (seconds is then 0), 1 for a number of seconds since 1970 from 1 to
// kMaxPersistUntil, -1 for anything else (the error text is not set).
int read_persist_until(const JsonDoc<64> &doc, int64_t &seconds);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_PERSIST_RECORD_H_

// SPDX-License-Identifier: Apache-2.0
// The dns-persist-01 records found at _validation-persist.NAME, each judged
// against what this authority and account need: the issuer domain name,
// the accounturi (the account URL, or its hash where the authority wants
// that), the wildcard policy and persistUntil. A pure function of the text,
// so check and persist --check tell the same.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace qvacme {

struct PersistWanted {
  std::vector<std::string> issuers;  // the authority's issuer domain names, lower case
  std::string account_uri;           // the accounturi of the account's record now ("": no account yet)
  std::vector<std::string> earlier_account_uris;  // those over keys a rollover put aside
  std::string account_url;           // the plain account URL
  bool hashed = false;               // the authority takes only the hashed accounturi
  bool wildcard = false;             // a wildcard of the name is ordered: policy=wildcard needed
  std::time_t now = 0;
  std::time_t renew_at = 0;          // the certificate's next renewal; 0 when there is none yet
};

struct PersistVerdict {
  enum class Kind {
    kRight,         // the authority accepts it for this account
    kEarlierKey,    // it carries the hash of an earlier account key: accepted until the account is deactivated
    kExpiresSoon,   // accepted now, but its persistUntil comes before the next renewal
    kWrong,         // it names this authority but would not prove the name for this account
    kOtherIssuer,   // another authority's record, none of this one's business
  };
  Kind kind = Kind::kWrong;
  std::string why;  // one line
};

// The verdict on one TXT text found at the record's name.
PersistVerdict judge_persist_record(const std::string& text, const PersistWanted& wanted);

// The accounturi of a record text as qvacme persist prints it, or "".
std::string persist_account_uri_of(const std::string& text);

}  // namespace qvacme

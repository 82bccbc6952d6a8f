// SPDX-License-Identifier: Apache-2.0
// The judgement of each record found at _validation-persist.NAME, for an
// authority that takes the plain account URL and for one that takes only
// the hashed accounturi.
#include "dns/persist_record.h"

#include <gtest/gtest.h>

#include <string>

namespace qvacme {
namespace {

using Kind = PersistVerdict::Kind;

constexpr char kUrl[] = "https://ca.example/acct/7";
constexpr char kHash[] = "https://ca.example/h/sha-256/AAAA";
constexpr char kOldHash[] = "https://ca.example/h/sha-256/OLD0";
constexpr std::time_t kNow = 1800000000;  // 2027-01-15T08:00:00Z
constexpr std::time_t kRenewAt = kNow + 30 * 86400;

PersistWanted plain(bool wildcard = false) {
  PersistWanted w;
  w.issuers = {"ca.example", "other-name.ca.example"};
  w.account_url = w.account_uri = kUrl;
  w.wildcard = wildcard;
  w.now = kNow;
  w.renew_at = kRenewAt;
  return w;
}

PersistWanted hashed(bool wildcard = false) {
  PersistWanted w = plain(wildcard);
  w.hashed = true;
  w.account_uri = kHash;
  w.earlier_account_uris = {kOldHash};
  return w;
}

TEST(PersistRecord, JudgesEachRecord) {
  const std::string acct = std::string("ca.example; accounturi=") + kUrl;
  const std::string hash = std::string("ca.example; accounturi=") + kHash;
  const struct {
    const char* what;
    std::string text;
    PersistWanted wanted;
    Kind kind;
    std::string why;  // the start of it
  } cases[] = {
      {"plain, right", acct, plain(), Kind::kRight, "right for this account"},
      {"blanks and case", "  CA.Example ;accounturi = " + std::string(kUrl) + " ; policy=WildCard", plain(true),
       Kind::kRight, "right for this account, the wildcard too"},
      {"another of the authority's names", "other-name.ca.example; accounturi=" + std::string(kUrl), plain(),
       Kind::kRight, "right"},
      {"another authority", "other.example; accounturi=https://other.example/a/1", plain(), Kind::kOtherIssuer,
       "names the issuer other.example, another authority's record"},
      {"another account", "ca.example; accounturi=https://ca.example/acct/8", plain(), Kind::kWrong,
       "accounturi https://ca.example/acct/8 is not this account's (https://ca.example/acct/7)"},
      {"the hash where the URL is wanted", hash, plain(), Kind::kWrong, "accounturi https://ca.example/h/sha-256/AAAA is not"},
      {"no accounturi", "ca.example; policy=wildcard", plain(), Kind::kWrong, "no accounturi"},
      {"two accounturi", acct + "; accounturi=" + kUrl, plain(), Kind::kWrong, "more than one accounturi"},
      {"no account yet", acct, [] { PersistWanted w = plain(); w.account_uri.clear(); return w; }(), Kind::kWrong,
       "accounturi https://ca.example/acct/7, and there is no account yet"},
      {"wildcard without the policy", acct, plain(true), Kind::kWrong,
       "no policy=wildcard, which the wildcard name needs"},
      {"another policy", acct + "; policy=none", plain(true), Kind::kWrong, "no policy=wildcard"},
      {"the policy where none is needed", acct + "; policy=wildcard", plain(), Kind::kRight,
       "right for this account, the wildcard too"},
      {"not the record's form", "ca.example accounturi", plain(), Kind::kWrong, "\"ca.example accounturi\" is no record"},
      {"no issuer", "; accounturi=x", plain(), Kind::kWrong, "\"; accounturi=x\" is no record"},
      {"persistUntil well after the renewal", acct + "; persistUntil=" + std::to_string(kRenewAt + 1), plain(),
       Kind::kRight, "right"},
      {"persistUntil before the renewal", acct + "; persistUntil=" + std::to_string(kRenewAt), plain(),
       Kind::kExpiresSoon, "expires at 2027-02-14T08:00:00Z, before the next renewal at 2027-02-14T08:00:00Z"},
      {"persistUntil passed", acct + "; persistuntil=" + std::to_string(kNow), plain(), Kind::kWrong,
       "expired at 2027-01-15T08:00:00Z (persistUntil 1800000000)"},
      {"persistUntil no number", acct + "; persistUntil=2027-01-01", plain(), Kind::kWrong,
       "persistUntil 2027-01-01 is no number"},
      {"everything wrong at once", "ca.example; accounturi=https://x.example/1; persistUntil=5", plain(true),
       Kind::kWrong, "accounturi https://x.example/1 is not this account's (https://ca.example/acct/7); no policy=wildcard"},
      {"hashed, right", hash + "; policy=wildcard", hashed(true), Kind::kRight, "right for this account, the wildcard too"},
      {"hashed, the plain URL", acct, hashed(), Kind::kWrong,
       "accounturi is the plain account URL, which this authority no longer accepts: it wants the hashed "
       "https://ca.example/h/sha-256/AAAA"},
      {"hashed, an earlier key's", std::string("ca.example; accounturi=") + kOldHash, hashed(), Kind::kEarlierKey,
       "carries an earlier account key's hash: valid until the account is deactivated; publish the new record"},
      {"hashed, an earlier key's without the policy", std::string("ca.example; accounturi=") + kOldHash, hashed(true),
       Kind::kWrong, "no policy=wildcard"},
      {"hashed, another hash", "ca.example; accounturi=https://ca.example/h/sha-256/BBBB", hashed(), Kind::kWrong,
       "accounturi https://ca.example/h/sha-256/BBBB is not this account's"},
      {"the first renewal not known yet", acct + "; persistUntil=" + std::to_string(kNow + 1),
       [] { PersistWanted w = plain(); w.renew_at = 0; return w; }(), Kind::kRight, "right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PersistVerdict v = judge_persist_record(c.text, c.wanted);
    EXPECT_EQ(v.kind, c.kind) << v.why;
    EXPECT_EQ(v.why.substr(0, c.why.size()), c.why);
  }
}

// A record's text is the authority's or anyone's: a line of it stays one
// line of printable text.
TEST(PersistRecord, VerdictsAreOneLine) {
  for (const std::string& text : {std::string("ca.example\n; accounturi=x"), std::string("ca.example; accounturi=a\x1b[2J"),
                                 std::string("\x01\x02")}) {
    const PersistVerdict v = judge_persist_record(text, plain());
    EXPECT_EQ(v.kind, Kind::kWrong) << v.why;
    for (char ch : v.why) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << v.why;
  }
  // Every prefix of a whole record: a verdict of one printable line, and
  // "right" only for the prefixes that are whole records themselves: the
  // record without its persistUntil (up to "; "), and the whole. A shorter
  // persistUntil is an earlier one, passed or before the renewal.
  const std::string head = std::string("ca.example; accounturi=") + kUrl + "; policy=wildcard";
  const std::string whole = head + "; persistUntil=" + std::to_string(kRenewAt + 86400);
  for (size_t n = 0; n <= whole.size(); ++n) {
    const PersistVerdict v = judge_persist_record(whole.substr(0, n), plain(true));
    for (char ch : v.why) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << n << ": " << v.why;
    const bool record = (n >= head.size() && n <= head.size() + 2) || n == whole.size();
    EXPECT_EQ(v.kind == Kind::kRight, record) << n << ": " << v.why;
  }
}

TEST(PersistRecord, AccountUriOfARecord) {
  EXPECT_EQ(persist_account_uri_of(std::string("ca.example; accounturi=") + kHash + "; policy=wildcard"), kHash);
  EXPECT_EQ(persist_account_uri_of("ca.example; policy=wildcard"), "");
  EXPECT_EQ(persist_account_uri_of("not a record;;"), "");
}

}  // namespace
}  // namespace qvacme

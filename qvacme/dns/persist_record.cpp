// SPDX-License-Identifier: Apache-2.0
#include "dns/persist_record.h"

#include <algorithm>

#include "dns/caa.h"
#include "shared/text.h"
#include "shared/utc_time.h"

namespace qvacme {
namespace {

// persistUntil: seconds since 1970, digits only, as the record writes it.
bool read_seconds(const std::string& text, std::time_t& out) {
  if (text.empty() || text.size() > 12) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = static_cast<std::time_t>(v);
  return true;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

std::string persist_account_uri_of(const std::string& text) {
  IssueValue v;
  if (!parse_issue_value(text, v)) return "";
  for (const auto& [tag, value] : v.parameters)
    if (tag == "accounturi") return value;
  return "";
}

PersistVerdict judge_persist_record(const std::string& text, const PersistWanted& wanted) {
  using Kind = PersistVerdict::Kind;
  IssueValue v;
  if (!parse_issue_value(text, v) || v.issuer.empty())
    return {Kind::kWrong, "\"" + printable(text) + "\" is no record of the form \"ISSUER; accounturi=URI\""};
  if (std::find(wanted.issuers.begin(), wanted.issuers.end(), v.issuer) == wanted.issuers.end())
    return {Kind::kOtherIssuer, "names the issuer " + v.issuer + ", another authority's record"};

  std::vector<std::string> wrong;
  std::vector<std::string> accounts, policies, untils;
  for (const auto& [tag, value] : v.parameters) {
    if (tag == "accounturi") accounts.push_back(value);
    if (tag == "policy") policies.push_back(value);
    if (tag == "persistuntil") untils.push_back(value);
  }
  bool earlier = false;
  if (accounts.size() != 1) {
    wrong.push_back(accounts.empty() ? "no accounturi" : "more than one accounturi");
  } else if (wanted.account_uri.empty()) {
    wrong.push_back("accounturi " + printable(accounts[0]) + ", and there is no account yet to compare it with");
  } else if (accounts[0] != wanted.account_uri) {
    const auto& old = wanted.earlier_account_uris;
    earlier = std::find(old.begin(), old.end(), accounts[0]) != old.end();
    if (!earlier)
      wrong.push_back(wanted.hashed && accounts[0] == wanted.account_url
                          ? "accounturi is the plain account URL, which this authority no longer accepts: it "
                            "wants the hashed " + wanted.account_uri
                          : "accounturi " + printable(accounts[0]) + " is not this account's (" +
                                wanted.account_uri + ")");
  }
  const bool wildcard_policy = policies.size() == 1 && lower_case(policies[0]) == "wildcard";
  if (policies.size() > 1) wrong.push_back("more than one policy");
  if (wanted.wildcard && !wildcard_policy) wrong.push_back("no policy=wildcard, which the wildcard name needs");

  std::string soon;
  if (untils.size() > 1) {
    wrong.push_back("more than one persistUntil");
  } else if (untils.size() == 1) {
    std::time_t until = 0;
    if (!read_seconds(untils[0], until))
      wrong.push_back("persistUntil " + printable(untils[0]) + " is no number of seconds since 1970");
    else if (until <= wanted.now)
      wrong.push_back("expired at " + utc_seconds(until) + " (persistUntil " + untils[0] + ")");
    else if (wanted.renew_at && until <= wanted.renew_at)
      soon = "expires at " + utc_seconds(until) + ", before the next renewal at " + utc_seconds(wanted.renew_at) +
             ": publish one with a later persistUntil";
  }
  if (!wrong.empty()) return {Kind::kWrong, join(wrong)};
  if (!soon.empty()) return {Kind::kExpiresSoon, soon};
  if (earlier)
    return {Kind::kEarlierKey, "carries an earlier account key's hash: valid until the account is deactivated; "
                               "publish the new record"};
  return {Kind::kRight, std::string("right for this account") + (wildcard_policy ? ", the wildcard too" : "")};
}

}  // namespace qvacme

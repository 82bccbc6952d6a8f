// SPDX-License-Identifier: Apache-2.0
// The JSON texts exchanged with the library: the configuration and the
// order built from the options, and the challenge list read back.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/options.h"

namespace qvacme {

// The system's store of trusted roots (Debian's ca-certificates).
constexpr char kSystemRoots[] = "/etc/ssl/certs/ca-certificates.crt";

// The roots the authority's HTTPS certificate must chain to: --ca-file,
// else system_roots when that file is there, else none, which leaves the
// library's built-in roots. With --insecure only --ca-file.
std::optional<std::string> roots_file(const IssueOptions& options, const char* system_roots = kSystemRoots);

// The configuration for acme_init, roots_file(options) as its "ca_file",
// options.account_key as its "account_key" when set.
// eab_hmac_key, the MAC key read from --eab-hmac-key-file, is only ever
// held in memory.
std::string config_json(const IssueOptions& options, const std::string& eab_hmac_key = "");

// acme_init with config_json(options, eab_hmac_key), once the file of
// roots_file(options) is one to trust (storage/files.h untrusted_path):
// the roots decide whom the account key talks to. 0, or -1 with the
// library's error set ("trust anchors /x/ca.pem: not trusted: ...").
int init_library(const IssueOptions& options, const std::string& eab_hmac_key = "");

// The order for acme_order: the names, the profile when one is chosen, and
// the identifier of the certificate this one replaces when renewing.
// key_type and private_key (PEM) are left out when empty; with persist,
// the names are proven by dns-persist-01.
// persist_until (seconds since 1970, 0 for none) is the records' persistUntil.
std::string order_json(const std::vector<std::string>& domains, const std::optional<std::string>& profile = {},
                       const std::string& replaces = "", const std::optional<std::string>& key_type = {},
                       const std::string& private_key = "", bool persist = false, std::time_t persist_until = 0);

// For acme_persist_records: the names and the records' persistUntil, and
// with earlier_keys the records over the keys a rollover put aside as well.
std::string persist_json(const std::vector<std::string>& domains, std::time_t persist_until = 0,
                         bool earlier_keys = false);

// The terms of service that must be agreed to before the library may
// create an account: the "terms_of_service" URL of directory_info (from
// acme_directory_info) when it names one, no account is known to exist for
// the stored key, and they were not agreed to. "" when nothing is needed.
std::string terms_to_agree(std::string_view directory_info, bool account_exists, bool agreed);

// acme_last_problem() as one line: "TYPE: DETAIL" with the ACME error
// namespace left out of the type, then "; IDENTIFIER: TYPE: DETAIL" for
// each subproblem. "" when it holds neither type nor detail.
std::string problem_text(std::string_view problem_json);

// One entry of the lists returned by acme_get_dns_challenges and acme_check_dns.
struct Challenge {
  std::string domain;
  std::string txt_name;
  std::string txt_value;
  std::string status;
  bool found = false;
  std::vector<std::string> earlier_values;  // acme_persist_records with earlier_keys
};

// Reads a challenge list; false when text is not an array of flat objects
// (but for the array of strings earlier_values).
// A member that is missing reads as empty (a valid authorization has no
// record to publish, so its txt_value is empty).
bool parse_challenges(std::string_view text, std::vector<Challenge>& out);

}  // namespace qvacme

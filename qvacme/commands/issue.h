// SPDX-License-Identifier: Apache-2.0
// qvacme issue: one issuance from the command line to the stored
// certificate, and the issuance itself for qvacme renew.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/propagation.h"
#include "dns/providers/provider.h"
#include "dns/providers/trial.h"
#include "shared/options.h"

namespace qvacme {

// What an issuance needs beyond the options.
struct Credentials {
  std::string eab_hmac_key;  // the binding's MAC key, "" when none
  std::vector<std::string> hook_env;  // NAME=VALUE of --hook-env, for both hooks
  std::string replaces;      // identifier of the certificate being replaced
  bool inited = false;       // acme_init already done with config_json(options)
  // account.key was in the storage directory before acme_init, and so an
  // account exists for it at this authority, which agreed to its terms.
  bool account_key_stored = false;
  bool account_exists = false;
  // The key is the shared one of the account store (options.account_key):
  // whether an account exists for it is asked when it matters, and a key
  // made for nothing is left, since another run may already use it.
  bool shared_account = false;
};

enum class Obtained {
  kStored,         // issued, and the pair is on disk
  kFailed,         // the reason in acme_last_error()
  kTermsNotAgreed  // an account was needed, and --agree-tos was not given
};

// Makes the DNS provider, orders, publishes each record through it, waits until the records
// are visible, validates, cleans up, finalizes and checks the stored files.
// Where the directory names terms of service and no account exists for the
// stored key, nothing is ordered unless options.agree_tos. The caller
// holds the stop signals (StopSignals with acme_cancel).
Obtained obtain_certificate(const IssueOptions& options, const Credentials& credentials);

// The DNS provider a run of options publishes through: --dns with the
// credentials of --dns-credentials (provider_credentials), or exec with the
// --dns-hook program. nullptr with why (one line, no secret) when it cannot
// be made. sources, when given, gets where values came from besides the
// file's own lines ("NAME from $CREDENTIALS_DIRECTORY").
std::unique_ptr<DnsProvider> dns_provider_for(const IssueOptions& options, std::string& why,
                                              const std::vector<std::string>& hook_env = {},
                                              std::vector<std::string>* sources = nullptr);

// The record locks of every certificate under the storage root of the
// directory storage (where the account store is by default), in a
// directory only we can write.
std::string record_lock_dir(const std::string& storage);

// How qvacme check and dns-test try provider with options: the propagation
// check, its time limit and interval, the provider's time limit and the
// record locks of the storage directory.
TrialSettings trial_settings(const IssueOptions& options, const DnsProvider& provider);

// The propagation check of options: --propagation-check, --follow-cname,
// --dns-port and the --resolver servers.
PropagationSettings propagation_settings(const IssueOptions& options);

// What a run into dir knows about the account before acme_init: whether
// the account key (options.account_key, else dir/account.key) is there, and whether it is known to be an account at
// options' authority (a key with no qvacme.json, or with one that names
// the same directory; a key used with another authority is not).
void account_facts(const std::string& dir, const IssueOptions& options, Credentials& credentials);

// The issue command: the issuance under the storage directory's lock, then
// the settings remembered and the deploy hook run. Returns the exit status:
// 0 issued and stored, or a certificate for these names that is not due
// already there; 1 failed, stopped by a signal or not stored (the reason
// printed on stderr); 2 an unusable --eab-hmac-key-file, or terms of
// service to agree to.
int run_issue(const IssueOptions& options);

// The persist command: prints the dns-persist-01 records of the names, one
// "NAME. TXT \"VALUE\"" line each; with --check, fails naming those that
// are not yet at every authoritative server (or resolver, as for issue).
// With --json, one document of the records instead, printed also when
// --check finds some missing.
// Returns the exit status: 0, or 1 with the reason on stderr.
int run_persist(const IssueOptions& options);

// The storage directory of options: the library, too, takes an empty one
// for the working directory.
// Where the packaged timer renews certificates.
inline constexpr char kPackagedStorageRoot[] = "/var/lib/qvacme";

// options with the storage directory a run without --storage uses: for
// root DIR/<first name, without "*.">, below kPackagedStorageRoot, where
// the packaged timer renews it; for anyone else the working directory.
// Unless quiet, one line says which, and for the working directory that
// the timer will not renew it.
IssueOptions with_default_storage(const IssueOptions& options);

// kPackagedStorageRoot/<the first of domains, without "*.">: where root's
// certificate for domains is kept by default. domains is not empty.
std::string packaged_storage_of(const std::vector<std::string>& domains);

inline std::string storage_of(const IssueOptions& options) {
  return options.storage_dir && !options.storage_dir->empty() ? *options.storage_dir : ".";
}

// The account key file a run with options uses: the shared one chosen by
// choose_account, else the storage directory's own.
inline std::string account_key_of(const IssueOptions& options) {
  return options.account_key ? *options.account_key : storage_of(options) + "/account.key";
}

// After acme_init, for an account that exists: when mailto:email is not
// among the account's contacts, they are replaced by it. "" or why not.
std::string sync_contact(const std::string& email, bool quiet);

// Sets options.account_key (and options.account_dir, to remember it) to
// the shared account key when dir holds none of its own. "" or why the
// account store may not be used.
std::string choose_account(const std::string& dir, IssueOptions& options);

}  // namespace qvacme

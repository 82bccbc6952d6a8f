// SPDX-License-Identifier: Apache-2.0
// The settings that qvacme's command lines fill (the tables of
// shared/option_table.h), and the checks of their values that the
// commands share.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qvacme {

// How qvacme decides that the records can be seen before it asks for
// validation.
enum class PropagationMode {
  kAuthoritative,  // every authoritative server of the record's zone, asked directly, has the value
  kResolvers,      // the library's lookup through the resolvers sees it
  kNone,           // no check
};

// --dns-zone ZONE=PROVIDER[:FILE]: the records in ZONE (and below it) go
// through PROVIDER with the credentials of FILE.
struct ZoneProvider {
  std::string zone;                        // lower case, without the final dot
  std::string provider;                    // as --dns takes it
  std::optional<std::string> credentials;  // as --dns-credentials
};

struct IssueOptions {
  std::string directory_url;
  std::optional<std::string> email;
  std::optional<std::string> storage_dir;
  std::optional<std::string> ca_file;
  bool insecure = false;
  bool fast = true;  // kept connections and adaptive polling; --no-fast turns both off
  std::vector<std::string> resolvers;  // "a.b.c.d" or "a.b.c.d:port"
  std::string dns_hook;
  std::optional<std::string> dns_provider;     // --dns: a built-in provider instead of the hook
  std::optional<std::string> dns_credentials;  // its credentials file (the path is kept, never the contents)
  std::vector<ZoneProvider> dns_zones;         // --dns-zone, before --dns for the names in them
  std::vector<std::string> domains;
  int propagation_timeout = 120;  // seconds
  int propagation_interval = 5;   // seconds
  int hook_timeout = 120;         // seconds one hook call may take
  PropagationMode propagation_check = PropagationMode::kAuthoritative;
  bool follow_cname = true;  // publish at the end of a CNAME chain
  int dns_port = 53;         // port of the authoritative servers; another one only for tests
  std::optional<std::string> profile;            // the certificate profile to order
  std::optional<std::string> key_type;           // ec256 (default), ec384, rsa2048, rsa3072, rsa4096
  bool reuse_key = false;                        // certify the key of the current private.key again
  bool persist = false;  // --challenge dns-persist-01: records set once, no DNS hook
  bool check = false;    // qvacme persist --check: look for the records too
  std::time_t persist_until = 0;  // --persist-until: the records' persistUntil (0: none); remembered
  std::optional<std::string> eab_kid;            // external account binding: key id
  std::optional<std::string> eab_hmac_key_file;  // and the file holding its MAC key
  std::optional<std::string> deploy_hook;        // run by /bin/sh -c after success
  std::optional<std::string> hook_env;           // file of NAME=VALUE lines given to the hooks
  bool agree_tos = false;  // the authority's terms of service are agreed to, for a new account
  std::optional<std::string> account_dir;        // the account store (account_store.h); remembered
  std::optional<std::string> post_hook;          // run once by renew after it renewed any; remembered
  // The shared account key a run uses, from account_key_for; unset when the
  // storage directory holds its own. Not an option.
  std::optional<std::string> account_key;
  bool dry_run = false;                          // check these settings instead of ordering
  bool quiet = false;
  bool verbose = false;  // one line per HTTPS request on stderr
  std::optional<std::string> proxy;  // --proxy: for this run only, never remembered
  bool json = false;
};

// Where a fleet of hosts keeps what it shares: --store URL, else the
// remembered setting (fleet_setting.h). The files are named, never read here.
struct StoreOptions {
  std::optional<std::string> url;          // etcd://HOST:PORT[,HOST:PORT...]/PREFIX, or a directory
  std::optional<std::string> credentials;  // --store-credentials FILE
  std::optional<std::string> fleet_key;    // --fleet-key FILE: seals the keys kept in the store
  bool none = false;                       // --no-store: the remembered setting is ignored
};

// qvacme renew: one storage directory, or every one below a root.
struct RenewOptions {
  StoreOptions store;                      // with --all: the certificates are shared
  bool deploy_only = false;                // --deploy-only: never orders, only deploys from the store
  std::optional<std::string> proxy;        // --proxy URL, for this run
  std::optional<std::string> storage_dir;  // --storage DIR
  std::optional<std::string> all_root;     // --all ROOT
  int jobs = 1;                            // directories renewed at a time, with --all
  std::optional<int> days;                 // renew when fewer days than this remain
  bool force = false;
  std::optional<std::string> post_hook;  // replaces the remembered ones for this run
  bool no_post_hook = false;             // none this run (the processes of renew --all)
  std::optional<std::string> metrics_file;  // the metrics of show --format prometheus, replaced after the run
  bool quiet = false;
  bool verbose = false;
  bool json = false;
};

// qvacme account migrate: storage directories that hold an account key of
// their own moved onto the shared account of the account store.
struct MigrateOptions {
  std::optional<std::string> storage_dir;
  std::optional<std::string> all_root;
  std::optional<std::string> account_dir;
};

// qvacme store migrate: a tree of storage directories copied into a store,
// or a store's certificates copied into a tree.
struct StoreCommandOptions {
  std::string verb;  // "migrate", "show"
  std::optional<std::string> from;  // a directory or a store URL
  std::optional<std::string> to;
  StoreOptions store;  // the credentials and fleet key for whichever side is a store
};

// qvacme show: what one storage directory, or every one below a root, holds.
enum class ShowFormat { kText, kJson, kPrometheus };
struct ShowOptions {
  StoreOptions store;  // --store: the store's view of its certificates instead
  std::optional<std::string> storage_dir;
  std::optional<std::string> all_root;
  ShowFormat format = ShowFormat::kText;  // --format; --json is --format json
};

// qvacme check: whether the settings of one storage directory, or of every
// one below a root, would work, without ordering.
struct CheckOptions {
  StoreOptions store;  // --store: the shared store checked too
  std::optional<std::string> storage_dir;
  std::optional<std::string> all_root;
  std::optional<std::string> proxy;  // --proxy
  bool json = false;
  bool verbose = false;
};

// qvacme revoke: the certificate of one storage directory revoked.
struct RevokeOptions {
  std::string storage_dir = ".";
  std::string reason = "unspecified";  // an RFC 5280 reason by name
  int reason_code = 0;
};

// qvacme retire: one storage directory no longer renewed.
struct RetireOptions {
  std::string storage_dir = ".";
};

// qvacme account VERB: the account of one storage directory.
struct AccountOptions {
  std::string verb;  // show, update, key-rollover, deactivate
  std::string storage_dir = ".";
  std::vector<std::string> emails;  // update: the new contacts; one "" removes them
  bool yes = false;                 // deactivate: confirmed
  bool json = false;
};

// qvacme acme-dns register: an account at an acme-dns server, stored as a
// credentials file.
struct AcmeDnsRegisterOptions {
  std::string api_url;                 // --api-url
  std::string credentials;             // --credentials FILE, created
  std::optional<std::string> ca_file;  // --ca-file, also written to FILE as DNS_CA_FILE
  std::vector<std::string> allow_from; // --allow-from CIDR
  std::vector<std::string> names;      // -d NAME, for the CNAME lines printed
};

struct CommandLine {
  enum class Kind {
    kIssue, kRenew, kShow, kCheck, kPersist, kRevoke, kRetire, kAccount, kAccountMigrate, kDnsProviders, kDnsTest,
    kAcmeDnsRegister, kStore,
    kHelp, kVersion, kBadUsage
  };
  Kind kind = Kind::kBadUsage;
  IssueOptions issue;
  RenewOptions renew;
  ShowOptions show;
  CheckOptions check;
  RevokeOptions revoke;
  RetireOptions retire;
  AccountOptions account;
  MigrateOptions migrate;
  AcmeDnsRegisterOptions acme_dns;
  StoreCommandOptions store;
  std::string error;  // set for kBadUsage
  const char* help_for = nullptr;  // kHelp: the command whose help, null for all
};

// The command line read through the commands' option tables: what the user
// asked for, checked before any network traffic, so a bad invocation costs
// nothing and exits with 2. Defined with the list of commands
// (commands/command_table.cpp); qvacme.json is read back through it too.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text of command ("issue", ...), or of all commands for any
// other text.
std::string usage_text(const std::string& command = "");

// The RFC 5280 code of a revocation reason given by name in any case, or -1
// for a name that is not one an authority takes; name becomes its RFC 5280
// spelling ("keycompromise" -> "keyCompromise").
int revocation_reason_code(std::string& name);

// Why names cannot be the names of one certificate (too many, one that is
// not a DNS name, one given twice), or "" when they can.
std::string names_problem(const std::vector<std::string>& names);

// True when a and b are the same names, in any order and case.
bool same_names(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The library keeps the texts of its configuration exactly as written in
// the JSON, escapes included, so a path or URL that needs escaping would
// name a different file: true for those, and for bytes that are not UTF-8.
bool needs_json_escape(const std::string& text);

// True for a URL that names a shared store (etcd:// or etcds://) rather
// than a directory.
bool is_store_url(const std::string& text);

}  // namespace qvacme

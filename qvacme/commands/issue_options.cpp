// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme issue, and of the two commands that take its
// options: persist (the records of dns-persist-01) and dns-test (the
// options that make and try a DNS provider).
#include <map>

#include "commands/command_table.h"
#include "shared/authorities.h"
#include "shared/proxy_env.h"
#include "shared/text.h"
#include "shared/utc_time.h"

namespace qvacme {
namespace {

// The forms that read this table.
enum : unsigned {
  // Each form is one bit, so a row of kIssueOptions can name several forms by or-ing them, and
  // read_options is given the bits of the form being read. A row with no mask, such as -d or
  // --dns, or with 0, such as --storage, is open to dns-test as well as to issue and persist. A
  // new form needs the next free power of two, 16.
  kIssue = 1,
  kPersist = 2,
  kDnsTest = 4,
  // Part of the mask parse_issue reads with but not of the one in kIssueCommand. --check carries
  // this bit, so issue recognises it and parse_issue can answer with a message that names persist.
  kReadByIssue = 8,  // read by issue only to say that it belongs to persist
  // 1 | 2 = 3: for options about the authority, the account, the certificate or the hooks after
  // issuance, none of which dns-test has a use for.
  kNotDnsTest = kIssue | kPersist,
};

// The three commands fill the same IssueOptions, and p.cl.kind tells them apart. What is only
// needed while parsing, such as p.server and p.staging, stays in Parsing itself.
IssueOptions& of(Parsing& p) { return p.cl.issue; }

// One table for three commands, so an option they share is spelled, explained and stored in one
// way. A setter judges its own value alone and reports trouble through p.error. Rules that involve
// two options, or that something is required, wait for issue_checked and dns_test_checked, because
// options may come in any order. A row that needs a help text of its own for a shared option gives
// it after the mask.
const std::vector<Option> kIssueOptions = {
    {shared_option::kServer, [](Parsing& p, const std::string& v) { set_text(p, "--server", v, p.server); },
     kNotDnsTest},
    {shared_option::kStaging, [](Parsing& p, const std::string&) { p.staging = true; }, kNotDnsTest},
    {shared_option::kDirectory, [](Parsing& p, const std::string& v) { of(p).directory_url = v; }, kNotDnsTest},
    {{"--agree-tos", 0, nullptr,
      "agree to the authority's terms of service when an\n"
      "account is created (needed where its directory\n"
      "names terms; remembered for renewals)"},
     [](Parsing& p, const std::string&) { of(p).agree_tos = true; },
     kNotDnsTest},
    {shared_option::kDomain,
     [](Parsing& p, const std::string& v) {
       // Only emptiness is judged here; names_problem looks at the finished list later. The names
       // keep the order of the command line, and the first one matters: the default storage
       // directory is named after it.
       if (v.empty()) p.error = "-d wants a name";
       of(p).domains.push_back(v);
     }},
    {{"--dns-hook", 0, "CMD",
      "executable run as `CMD present NAME. VALUE` before\n"
      "validation and `CMD cleanup NAME. VALUE` after it,\n"
      "one call per record; arguments are passed as they\n"
      "are, without a shell, stdin from /dev/null; its\n"
      "output goes to stderr (to /dev/null when stderr\n"
      "is closed)",
      Value::kCommand},
     [](Parsing& p, const std::string& v) { of(p).dns_hook = v; }},
    {{"--dns", 0, "PROVIDER",
      "publish the records through a built-in provider\n"
      "instead of a hook: exec, rfc2136, powerdns,\n"
      "cloudflare, route53, acme-dns, httpreq or lexicon;\n"
      "qvacme dns-providers lists them and what each needs",
      Value::kProvider},
     [](Parsing& p, const std::string& v) { set_text(p, "--dns", v, of(p).dns_provider); }},
    {{"--dns-credentials", 0, "FILE",
      "the provider's credentials, NAME=VALUE lines; a\n"
      "regular file of yours that group and others can\n"
      "neither read nor write; its path is remembered,\n"
      "never its contents",
      Value::kFile},
     [](Parsing& p, const std::string& v) { set_text(p, "--dns-credentials", v, of(p).dns_credentials); }},
    {{"--dns-zone", 0, "ZONE=PROVIDER[:FILE]",
      "the records in ZONE and below it go through\n"
      "PROVIDER with the credentials of FILE instead\n"
      "(the longest ZONE wins; other names take --dns\n"
      "or --dns-hook); repeat for more zones; remembered",
      Value::kText},
     [](Parsing& p, const std::string& v) {
       // The colon is looked for from the '=' on, and the first one ends the provider, so a file
       // path may contain more of them. In "example.com=rfc2136:/etc/q:1", eq is 11 and colon is
       // 19: the provider is the 7 characters from 12, "rfc2136", and the file is "/etc/q:1".
       // Without '=' the search starts at 0, but its result no longer matters, since that form is
       // refused below.
       const size_t eq = v.find('='), colon = v.find(':', eq == std::string::npos ? 0 : eq);
       ZoneProvider z;
       // Lower case and no trailing dots make one spelling of a zone, so "Example.COM." and
       // "example.com" are found to be the same in the duplicate test below. The loop tests for
       // emptiness first because back() on an empty string is undefined, which a zone of dots
       // alone would reach.
       z.zone = lower_case(v.substr(0, eq));
       while (!z.zone.empty() && z.zone.back() == '.') z.zone.pop_back();
       // With no colon the count passed is npos, which substr takes as the rest of the text.
       if (eq != std::string::npos) z.provider = v.substr(eq + 1, colon == std::string::npos ? colon : colon - eq - 1);
       // Set only when there is a colon, which keeps two cases apart: "ZONE=PROVIDER" leaves the
       // credentials unset and is fine, while "ZONE=PROVIDER:" makes them present but empty and is
       // refused by the next test.
       if (colon != std::string::npos) z.credentials = v.substr(colon + 1);
       // The missing '=' is tested first; in that case substr(0, npos) has put the whole text into
       // z.zone, which might well pass as a name.
       if (eq == std::string::npos || z.provider.empty() || name_problem(z.zone) != "" ||
           (z.credentials && z.credentials->empty()))
         p.error = "--dns-zone wants ZONE=PROVIDER or ZONE=PROVIDER:FILE, not " + shown_name(v);
       // Only an equal zone is a duplicate. A zone below another one is allowed, since the longest
       // match decides which provider a name takes.
       for (const auto& known : of(p).dns_zones)
         if (known.zone == z.zone) p.error = "--dns-zone " + z.zone + " is given twice";
       of(p).dns_zones.push_back(z);
     }},
    {{"--deploy-hook", 0, "CMD",
      "shell command run by /bin/sh -c after every\n"
      "certificate stored, with QVACME_CERT, QVACME_KEY,\n"
      "QVACME_DOMAINS and QVACME_STORAGE set",
      Value::kCommand},
     [](Parsing& p, const std::string& v) { set_text(p, "--deploy-hook", v, of(p).deploy_hook); },
     kNotDnsTest},
    {{"--hook-env", 0, "FILE",
      "variables for both hooks, one NAME=VALUE a line\n"
      "(their credentials): a file of this user's that\n"
      "group and others cannot read or write; its path\n"
      "is remembered, never its contents, and it is read\n"
      "again on every renewal; its variables win over\n"
      "those of /etc/qvacme/environment, read too",
      Value::kFile},
     [](Parsing& p, const std::string& v) { set_text(p, "--hook-env", v, of(p).hook_env); }},
    {shared_option::kPostHook, [](Parsing& p, const std::string& v) { set_text(p, "--post-hook", v, of(p).post_hook); },
     kNotDnsTest},
    {{"--hook-timeout", 0, "S",
      "seconds one hook call may take; then it gets\n"
      "SIGTERM, SIGKILL 3 s later, and the run fails (120)",
      Value::kText},
     [](Parsing& p, const std::string& v) {
       // From one second to one day (86400 s). 0 is refused, so it cannot be used to mean "no
       // limit".
       read_number(p, "--hook-timeout", v, 1, 86400, "seconds", of(p).hook_timeout);
     }},
    {{"--email", 0, "E", "contact address of the account", Value::kText},
     [](Parsing& p, const std::string& v) { of(p).email = v; }, kNotDnsTest},
    {{"--account-dir", 0, "STORE",
      "the account store: the account key is\n"
      "STORE/AUTHORITY/CONTACT/account.key, one per\n"
      "authority and contact (default: accounts beside\n"
      "DIR); a DIR/account.key of its own goes first;\n"
      "remembered",
      Value::kDirectory},
     [](Parsing& p, const std::string& v) { set_text(p, "--account-dir", v, of(p).account_dir); }, kNotDnsTest},
    {{"--profile", 0, "NAME", "certificate profile the authority offers", Value::kText},
     [](Parsing& p, const std::string& v) { set_text(p, "--profile", v, of(p).profile); }, kNotDnsTest},
    {{"--key-type", 0, "TYPE",
      "certificate key: ec256 (default), ec384, rsa2048,\n"
      "rsa3072 or rsa4096; remembered",
      Value::kWords, "ec256 ec384 rsa2048 rsa3072 rsa4096"},
     [](Parsing& p, const std::string& v) {
       // The accepted words stand three times in this row: in the help text, in the word list
       // after Value::kWords and in this test with its message. A new key type has to be added to
       // each of them.
       if (v != "ec256" && v != "ec384" && v != "rsa2048" && v != "rsa3072" && v != "rsa4096")
         p.error = "--key-type wants ec256, ec384, rsa2048, rsa3072 or rsa4096, not \"" + v + "\"";
       of(p).key_type = v;
     },
     kNotDnsTest},
    {{"--reuse-key", 0, nullptr,
      "certify the key of the current private.key again\n"
      "(same public key, for DANE/TLSA pins); remembered"},
     [](Parsing& p, const std::string&) { of(p).reuse_key = true; }, kNotDnsTest},
    {{"--challenge", 0, "TYPE",
      "dns-01 (default) or dns-persist-01: the records\n"
      "that qvacme persist prints, set once; then no\n"
      "--dns-hook is needed",
      Value::kWords, "dns-01 dns-persist-01"},
     [](Parsing& p, const std::string& v) {
       if (v != "dns-01" && v != "dns-persist-01") p.error = "--challenge wants dns-01 or dns-persist-01, not \"" + v + "\"";
       // Assigned from the comparison rather than just set to true, so a later --challenge dns-01
       // takes back an earlier dns-persist-01.
       of(p).persist = v == "dns-persist-01";
     },
     kNotDnsTest},
    {{"--persist-until", 0, "TIME",
      "with dns-persist-01: the records stop proving the\n"
      "names at TIME (RFC 3339, 2030-01-01T00:00:00Z);\n"
      "give persist the same; remembered",
      Value::kText},
     [](Parsing& p, const std::string& v) {
       // The latest moment a record may name is the end of the year 9999.
       IssueOptions& o = of(p);
       // The lower limit is 1 because 0 in persist_until stands for "not given", which is how
       // issue_checked reads it; 1970-01-01T00:00:00Z is therefore refused. The range is looked at
       // only after parse_utc has succeeded.
       if (!parse_utc(v, o.persist_until) || o.persist_until < 1 || o.persist_until > 253402300799)
         p.error = "--persist-until wants an RFC 3339 time such as 2030-01-01T00:00:00Z, not \"" + v + "\"";
     },
     kNotDnsTest},
    {{"--eab-kid", 0, "KID", "external account binding: the key identifier and", Value::kText},
     [](Parsing& p, const std::string& v) { set_text(p, "--eab-kid", v, of(p).eab_kid); }, kNotDnsTest},
    {{"--eab-hmac-key-file", 0, "F",
      "the file holding the MAC key (base64url); only\n"
      "needed when the account is created, never kept",
      Value::kFile},
     [](Parsing& p, const std::string& v) { set_text(p, "--eab-hmac-key-file", v, of(p).eab_hmac_key_file); },
     kNotDnsTest},
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { of(p).storage_dir = v; }, 0,
     "directory for account.key, certificate.pem,\n"
     "private.key and qvacme.json (default: the working\n"
     "directory); created with its missing parents\n"
     "(0700), and checked before anything is ordered"},
    {shared_option::kCaFile, [](Parsing& p, const std::string& v) { of(p).ca_file = v; }, kNotDnsTest},
    {shared_option::kProxy,
     [](Parsing& p, const std::string& v) {
       // The problem is put into words by proxy_option_problem, and the value itself is not added
       // to the message here, unlike in most other setters.
       if (const std::string why = proxy_option_problem(v); !why.empty()) p.error = why;
       of(p).proxy = v;
     },
     kNotDnsTest,
     "HTTP proxy to the authority as\n"
     "http://[USER@]HOST:PORT, for this run instead of\n"
     "HTTPS_PROXY; never remembered (default:\n"
     "https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY,\n"
     "and NO_PROXY, as curl reads them; a password goes\n"
     "there, not here)"},
    {{"--insecure", 0, nullptr, "do not verify the authority's HTTPS certificate"},
     [](Parsing& p, const std::string&) { of(p).insecure = true; }, kNotDnsTest},
    {{"--no-fast", 0, nullptr,
      "a new connection for every request and the fixed\n"
      "polling pauses (3 s before each authorization\n"
      "poll, one after another; 2 s before each order\n"
      "poll) instead of one kept connection and short\n"
      "first pauses, asking the order; remembered"},
     [](Parsing& p, const std::string&) { of(p).fast = false; }, kNotDnsTest},
    {{"--resolver", 0, "IP[:PORT]",
      "recursive DNS resolver, up to 4, IPv6 as [::1]:53:\n"
      "finds the zones and their servers (default: the\n"
      "system's) and checks the records with\n"
      "--propagation-check resolvers (default: the\n"
      "library's public resolvers)",
      Value::kText},
     [](Parsing& p, const std::string& v) {
       // Judges one server at a time. The limit of 4 is applied by the two checking functions,
       // once the list is complete.
       if (!valid_resolver(v)) p.error = "--resolver wants IPv4[:PORT] or [IPv6][:PORT], not \"" + v + "\"";
       of(p).resolvers.push_back(v);
     }},
    {{"--propagation-check", 0, "MODE",
      "when the records count as visible:\n"
      "  authoritative  every authoritative server of the\n"
      "                 record's zone, asked directly, has\n"
      "                 the value (the default)\n"
      "  resolvers      the resolvers see it: for split-\n"
      "                 horizon DNS whose servers\n"
      "                 cannot be reached from here\n"
      "  none           no check, validate at once",
      Value::kWords, "authoritative resolvers none"},
     [](Parsing& p, const std::string& v) {
       // Turns the word into the enum value. The keys have to match the word list after
       // Value::kWords and the message below.
       const std::map<std::string, PropagationMode> modes = {{"authoritative", PropagationMode::kAuthoritative},
                                                             {"resolvers", PropagationMode::kResolvers},
                                                             {"none", PropagationMode::kNone}};
       // An unknown word sets the error and leaves the mode as it was. --skip-propagation-check
       // writes the same field, so the two options are not in conflict: the one read last decides.
       auto m = modes.find(v);
       if (m == modes.end())
         p.error = "--propagation-check wants authoritative, resolvers or none, not \"" + v + "\"";
       else
         of(p).propagation_check = m->second;
     }},
    {{"--skip-propagation-check", 0, nullptr, "the same as --propagation-check none"},
     [](Parsing& p, const std::string&) { of(p).propagation_check = PropagationMode::kNone; }},
    {{"--propagation-timeout", 0, "S", "seconds to wait for the records to be visible (120)", Value::kText},
     [](Parsing& p, const std::string& v) {
       // 0 is accepted here, unlike for the interval below and for --hook-timeout.
       read_number(p, "--propagation-timeout", v, 0, 86400, "seconds", of(p).propagation_timeout);
     }},
    {{"--propagation-interval", 0, "S", "seconds between two checks (5)", Value::kText},
     [](Parsing& p, const std::string& v) {
       // At least 1, since an interval of 0 would leave no pause between two rounds of queries.
       read_number(p, "--propagation-interval", v, 1, 86400, "seconds", of(p).propagation_interval);
     }},
    {{"--no-follow-cname", 0, nullptr,
      "publish at _acme-challenge.NAME even when it is a\n"
      "CNAME; by default the hook is given the end of the\n"
      "chain (at most 8 steps) and the check looks there"},
     [](Parsing& p, const std::string&) { of(p).follow_cname = false; }},
    {{"--dns-port", 0, "PORT",
      "for tests only: the port authoritative servers are\n"
      "asked on (53)",
      Value::kText},
     [](Parsing& p, const std::string& v) {
       // parse_seconds serves here as a plain number reader with a least value of 1. It knows no
       // upper limit for ports, so the largest one, 65535, is tested afterwards on the value it
       // stored: 65536 is refused.
       if (!parse_seconds(v, 1, of(p).dns_port) || of(p).dns_port > 65535) p.error = "--dns-port wants a port number";
     }},
    {shared_option::kQuiet, [](Parsing& p, const std::string&) { of(p).quiet = true; }},
    {shared_option::kVerbose, [](Parsing& p, const std::string&) { of(p).verbose = true; }, kNotDnsTest,
     "one line on stderr per HTTPS request: method, URL,\n"
     "status and milliseconds"},
    {shared_option::kJson, [](Parsing& p, const std::string&) { of(p).json = true; }, 0,
     "print the final status document on stdout"},
    {{"--dry-run", 0, nullptr,
      "order nothing: check these settings as qvacme\n"
      "check does and exit 1 on any problem"},
     [](Parsing& p, const std::string&) { of(p).dry_run = true; }, kNotDnsTest},
    {{"--check", 0, nullptr,
      "also look for them (as --propagation-check\n"
      "says) and fail naming those not in place"},
     [](Parsing& p, const std::string&) { of(p).check = true; }, kPersist | kReadByIssue},
};

// The checks that dns-test makes once every option is read.
CommandLine dns_test_checked(Parsing& p) {
  // Shorter than issue_checked because dns-test talks to no authority: options such as --server,
  // --challenge and --account-dir are masked out of its form and need no test here. The first
  // problem found is the one reported.
  const IssueOptions& o = p.cl.issue;
  // Some way to publish is always needed here. dns-persist-01 is no way out as it is for issue,
  // since this command has to create and remove a record itself.
  if (o.dns_hook.empty() && !o.dns_provider && o.dns_zones.empty())
    return bad_usage("dns-test: --dns, --dns-hook or --dns-zone is required");
  // exec is the one provider that goes with --dns-hook, because it is the one that runs the hook's
  // program; naming both says the same thing twice. Any other provider would leave two answers to
  // who publishes.
  if (!o.dns_hook.empty() && o.dns_provider && *o.dns_provider != "exec")
    return bad_usage("--dns-hook and --dns " + *o.dns_provider + " do not go together");
  // The file belongs to the --dns provider alone. A --dns-zone names its own file after the colon,
  // so --dns-credentials beside zones only is refused too.
  if (o.dns_credentials && !o.dns_provider) return bad_usage("--dns-credentials goes with --dns");
  if (o.domains.empty()) return bad_usage("dns-test: at least one -d NAME is required");
  if (const std::string why = names_problem(o.domains); !why.empty()) return bad_usage(why);
  if (o.resolvers.size() > 4) return bad_usage("at most 4 --resolver");
  return p.cl;
}

// The checks that issue and persist make once every option is read.
CommandLine issue_checked(Parsing& p) {
  // Not const, unlike in dns_test_checked: the directory URL is worked out here and written back,
  // and the later tests as well as the caller see the resolved one.
  IssueOptions& o = p.cl.issue;
  // Has to come before the block below, which writes the URL found for --server into the same
  // field; after that the two options could no longer be told apart.
  if (p.server && !o.directory_url.empty()) return bad_usage("--server and --directory do not go together");
  // Resolves --server, with or without --staging, and --directory with --staging. --directory
  // alone is kept as typed. --staging alone has nothing to start from, skips this block and is
  // refused by the next test as lacking an authority.
  if (p.server || (p.staging && !o.directory_url.empty())) {
    std::string why;
    // An empty result means failure, with the reason in why.
    o.directory_url = directory_for(p.server ? *p.server : o.directory_url, p.staging, why);
    if (o.directory_url.empty()) return bad_usage(why);
  }
  if (o.directory_url.empty()) return bad_usage("--server or --directory is required");
  // With dns-persist-01 the records are already in place, so nothing has to be published and no
  // provider is needed. parse_persist sets persist beforehand, which is why that command passes
  // without a hook.
  if (o.dns_hook.empty() && !o.dns_provider && o.dns_zones.empty() && !o.persist)
    return bad_usage("--dns-hook, --dns or --dns-zone is required");
  if (!o.dns_hook.empty() && o.dns_provider && *o.dns_provider != "exec")
    return bad_usage("--dns-hook and --dns " + *o.dns_provider + " do not go together");
  if (o.dns_credentials && !o.dns_provider) return bad_usage("--dns-credentials goes with --dns");
  // Relies on 0 meaning "not given". It can only be tested here, because --persist-until may stand
  // before --challenge on the command line.
  if (o.persist_until && !o.persist) return bad_usage("--persist-until goes with --challenge dns-persist-01");
  if (o.domains.empty()) return bad_usage("at least one -d NAME is required");
  if (const std::string why = names_problem(o.domains); !why.empty()) return bad_usage(why);
  if (o.resolvers.size() > 4) return bad_usage("at most 4 --resolver");
  // Unequal means exactly one of the two was given. Both or neither is fine.
  if (o.eab_kid.has_value() != o.eab_hmac_key_file.has_value())
    return bad_usage("--eab-kid and --eab-hmac-key-file go together");
  // Pairs each option's name, for the message, with a pointer to its text inside o, or nullptr
  // when it was not given. Nothing is copied, so o must not be changed while the table is in use.
  // --directory is never null: it holds the resolved URL by now.
  const std::pair<const char*, const std::string*> literal[] = {
      {"--directory", &o.directory_url},
      {"--storage", o.storage_dir ? &*o.storage_dir : nullptr},
      {"--ca-file", o.ca_file ? &*o.ca_file : nullptr},
      {"--hook-env", o.hook_env ? &*o.hook_env : nullptr},
      {"--account-dir", o.account_dir ? &*o.account_dir : nullptr},
      {"--dns-credentials", o.dns_credentials ? &*o.dns_credentials : nullptr}};
  // Stricter than the UTF-8 test further down: a double quote in --storage is refused here, while
  // one in --deploy-hook passes, as a shell command often needs it.
  for (const auto& [option, text] : literal)
    if (text && needs_json_escape(*text)) return bad_usage(std::string(option) + ": " + kLiteralOnly);
  // The zones are a list and so get a loop of their own. The zone's name is left out because its
  // setter has already put it through name_problem.
  for (const auto& z : o.dns_zones)
    if (needs_json_escape(z.provider) || (z.credentials && needs_json_escape(*z.credentials)))
      return bad_usage(std::string("--dns-zone: ") + kLiteralOnly);
  // The rest is kept in qvacme.json or sent as JSON too, whose texts are
  // UTF-8: other bytes would not come back as given.
  const std::pair<const char*, const std::string*> recorded[] = {
      {"--dns-hook", &o.dns_hook},
      {"--dns", o.dns_provider ? &*o.dns_provider : nullptr},
      {"--deploy-hook", o.deploy_hook ? &*o.deploy_hook : nullptr},
      {"--post-hook", o.post_hook ? &*o.post_hook : nullptr},
      {"--email", o.email ? &*o.email : nullptr},
      {"--profile", o.profile ? &*o.profile : nullptr},
      {"--eab-kid", o.eab_kid ? &*o.eab_kid : nullptr}};
  // An option newly kept in qvacme.json as free text belongs in this table or in the stricter one
  // above. --key-type and --challenge need no entry, since their setters accept fixed words only.
  for (const auto& [option, text] : recorded)
    if (text && !valid_utf8(*text)) return bad_usage(std::string(option) + ": not valid UTF-8");
  // The library speaks to authorities over HTTPS only: say so before anything is made.
  if (o.directory_url.rfind("https://", 0) != 0)
    return bad_usage("--directory wants an https:// directory URL, not \"" + o.directory_url + "\"");
  // The kind set by the caller comes back unchanged on success, and parse_issue uses that to tell
  // success from a usage error.
  return p.cl;
}

// Runs in a fixed order: read the options, answer a request for help, check the options together,
// then refuse what belongs to persist.
CommandLine parse_issue(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kIssue;
  bool help = false;
  // The second bit lets --check through to the test at the end of this function. A non-empty
  // answer is the reason why reading stopped.
  if (const std::string why = read_options(args, kIssueOptions, kIssue | kReadByIssue, p, help); !why.empty())
    return bad_usage(why);
  // Before the checks, so that help can be had without the options an issuance requires.
  if (help) return help_requested("issue");
  CommandLine cl = issue_checked(p);
  // The kind is tested first so that a usage error from issue_checked keeps its own message. The
  // test cannot move into issue_checked, because persist goes through there too and does accept
  // --check.
  if (cl.kind == CommandLine::Kind::kIssue && cl.issue.check) return bad_usage("--check belongs to qvacme persist");
  return cl;
}

// persist is issue with --challenge dns-persist-01 given first.
CommandLine parse_persist(const std::vector<std::string>& args) {
  // The flag is set before reading, so issue_checked sees dns-persist-01 without a --challenge on
  // the command line; --persist-until is then accepted and no hook is asked for.
  Parsing p;
  p.cl.kind = CommandLine::Kind::kPersist;
  p.cl.issue.persist = true;
  bool help = false;
  if (const std::string why = read_options(args, kIssueOptions, kPersist, p, help); !why.empty())
    return bad_usage(why);
  if (help) return help_requested("persist");
  return issue_checked(p);
}

// Has the same steps as the other two but ends in dns_test_checked, since issue_checked would
// demand an authority. The kDnsTest bit keeps out the rows marked kNotDnsTest.
CommandLine parse_dns_test(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kDnsTest;
  bool help = false;
  if (const std::string why = read_options(args, kIssueOptions, kDnsTest, p, help); !why.empty())
    return bad_usage(why);
  if (help) return help_requested("dns-test");
  return dns_test_checked(p);
}

}  // namespace

// The fields are given by position, so their order has to follow CommandEntry. The mask here is
// kIssue alone, narrower than the one parse_issue reads with, so this entry does not claim --check
// for issue.
const CommandEntry kIssueCommand = {
    "issue",
    "qvacme issue (--server NAME|URL [--staging] | --directory URL)\n"
    "                    (--dns-hook CMD | --dns PROVIDER [--dns-credentials FILE] |\n"
    "                     --dns-zone ZONE=PROVIDER[:FILE]...)\n"
    "                    -d NAME [-d NAME...] [options]\n",
    "qvacme issue obtains one certificate for every NAME from an ACME v2\n"
    "authority, proving each name with a dns-01 TXT record that a built-in DNS\n"
    "provider (--dns, or --dns-zone for the names of a zone) or the program of\n"
    "--dns-hook publishes, or with dns-persist-01 records set once\n"
    "(--challenge), and remembers how in DIR/qvacme.json for qvacme renew.\n",
    &kIssueOptions,
    kIssue,
    "Every record that was presented is cleaned up, also when a later step fails\n"
    "or SIGTERM, SIGINT or SIGHUP stops the run; a stop ends every wait at once\n"
    "and reaches a running hook too.\n"
    "When DIR already holds a certificate for the same names from the same\n"
    "authority that is not due for renewal, nothing is ordered (exit 0).\n"
    "If certificate.pem and private.key are not in DIR afterwards, the pair is\n"
    "saved as qvacme-TIME-PID-certificate.pem and qvacme-TIME-PID-private.key in\n"
    "the working directory (else $TMPDIR or /tmp), named in the message.\n",
    parse_issue,
};

// Uses the table of issue under the kPersist bit, which adds --check. The nullptr stands where
// issue has its closing paragraphs.
const CommandEntry kPersistCommand = {
    "persist",
    "qvacme persist --directory URL --storage DIR -d NAME [-d NAME...] [--check]\n",
    "qvacme persist prints the dns-persist-01 TXT records of the NAMEs for the\n"
    "account of DIR, to set once for issue --challenge dns-persist-01; it takes\n"
    "the options of issue but needs no hook.\n",
    &kIssueOptions,
    kPersist,
    nullptr,
    parse_persist,
    "issue",
};

// Takes from the same table only the rows without a mask or with 0: the provider, the names, the
// propagation settings, --storage, --hook-env and the output options. A new row about the
// authority needs kNotDnsTest, or dns-test will accept it too.
const CommandEntry kDnsTestCommand = {
    "dns-test",
    "qvacme dns-test (--dns PROVIDER [--dns-credentials FILE] | --dns-hook CMD |\n"
    "                    --dns-zone ZONE=PROVIDER[:FILE]...)\n"
    "                    -d NAME [-d NAME...] [options]\n",
    "qvacme dns-test tries the DNS provider end to end without ordering: a\n"
    "random value qvacme-check-HEX is published at _acme-challenge.NAME (or the\n"
    "end of its CNAME chain), looked for at every authoritative server of the\n"
    "zone, and removed; one line says what was seen, exit 1 on a problem.\n"
    "qvacme check and issue --dry-run do the same. --storage names the\n"
    "directory whose record locks it takes, as issue does.\n",
    &kIssueOptions,
    kDnsTest,
    nullptr,
    parse_dns_test,
    "issue",
};

}  // namespace qvacme

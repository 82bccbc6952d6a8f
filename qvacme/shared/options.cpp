// SPDX-License-Identifier: Apache-2.0
#include "shared/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "shared/proxy_env.h"
#include "shared/authorities.h"
#include "shared/progress.h"
#include "shared/text.h"

namespace qvacme {
namespace {

const char kLiteralOnly[] = "quotes, backslashes, control characters and bytes that are not UTF-8 are not supported";

// The help of each command; `qvacme --help` prints them all.
const char kIssueUsage[] =
    "qvacme issue (--server NAME|URL [--staging] | --directory URL)\n"
    "                    (--dns-hook CMD | --dns PROVIDER [--dns-credentials FILE] |\n"
    "                     --dns-zone ZONE=PROVIDER[:FILE]...)\n"
    "                    -d NAME [-d NAME...] [options]\n";
const char kRenewUsage[] =
    "qvacme renew [--storage DIR | --all ROOT [--jobs N]] [--days N | --force]\n"
    "                    [--post-hook CMD | --no-post-hook] [--metrics-file FILE]\n"
    "                    [--proxy URL]\n"
    "       qvacme renew --all ROOT --store URL [--deploy-only] [--store-credentials FILE]\n"
    "                    [--fleet-key FILE]\n";
const char kShowUsage[] =
    "qvacme show [--storage DIR | --all ROOT]\n"
    "                    [--format text|json|prometheus | --json]\n";
const char kCheckUsage[] =
    "qvacme check [--storage DIR | --all ROOT] [--proxy URL] [--json]\n"
    "                    [--store URL [--store-credentials FILE] [--fleet-key FILE] | --no-store]\n";
const char kPersistUsage[] = "qvacme persist --directory URL --storage DIR -d NAME [-d NAME...] [--check]\n";
const char kRevokeUsage[] = "qvacme revoke [--storage DIR] [--reason REASON]\n";
const char kRetireUsage[] = "qvacme retire [--storage DIR]\n";
const char kAccountUsage[] =
    "qvacme account show|update --email E|key-rollover|deactivate --yes\n"
    "                      [--storage DIR] [--json]\n"
    "       qvacme account migrate [--storage DIR | --all ROOT] [--account-dir STORE]\n";
const char kDnsProvidersUsage[] = "qvacme dns-providers\n";
const char kStoreUsage[] =
    "qvacme store migrate --from ROOT|URL --to URL|ROOT [--store-credentials FILE]\n"
    "                    [--fleet-key FILE]\n"
    "       qvacme store show\n";
const char kDnsTestUsage[] =
    "qvacme dns-test (--dns PROVIDER [--dns-credentials FILE] | --dns-hook CMD |\n"
    "                    --dns-zone ZONE=PROVIDER[:FILE]...)\n"
    "                    -d NAME [-d NAME...] [options]\n";
const char kAcmeDnsUsage[] =
    "qvacme acme-dns register --api-url URL --credentials FILE [-d NAME...]\n"
    "                    [--allow-from CIDR...] [--ca-file F]\n";

const char kDnsProvidersHelp[] =
    "qvacme dns-providers lists the built-in DNS providers and the credentials\n"
    "each one reads from --dns-credentials FILE.\n";

const char kDnsTestHelp[] =
    "qvacme dns-test tries the DNS provider end to end without ordering: a\n"
    "random value qvacme-check-HEX is published at _acme-challenge.NAME (or the\n"
    "end of its CNAME chain), looked for at every authoritative server of the\n"
    "zone, and removed; one line says what was seen, exit 1 on a problem.\n"
    "qvacme check and issue --dry-run do the same. It takes these options of\n"
    "issue: --dns, --dns-credentials, --dns-zone, --dns-hook, --hook-env,\n"
    "--hook-timeout, -d, --resolver, --dns-port, --propagation-check,\n"
    "--skip-propagation-check, --propagation-timeout, --propagation-interval,\n"
    "--no-follow-cname, --storage (whose record locks it takes, as issue\n"
    "does), -q and --json.\n";

const char kAcmeDnsHelp[] =
    "qvacme acme-dns register makes an account at the acme-dns server at URL,\n"
    "stores it in FILE (created, mode 0600) for --dns acme-dns --dns-credentials\n"
    "FILE, and prints the CNAME record to set for each NAME. --allow-from limits\n"
    "the networks that may update it; --ca-file names the roots the server's\n"
    "HTTPS certificate must chain to, and is stored in FILE as DNS_CA_FILE.\n";

const char kIssueHelp[] =
    "qvacme issue obtains one certificate for every NAME from an ACME v2\n"
    "authority, proving each name with a dns-01 TXT record that CMD publishes,\n"
    "and remembers how in DIR/qvacme.json for qvacme renew.\n"
    "\n"
    "  --server NAME|URL          the authority: its directory URL, or one of\n"
    "                             letsencrypt, letsencrypt-staging, zerossl, google,\n"
    "                             google-staging, buypass, buypass-staging, sslcom\n"
    "                             (ECDSA chain), sslcom-rsa\n"
    "  --staging                  the staging directory of that authority (test\n"
    "                             certificates, not trusted by browsers)\n"
    "  --directory URL            the authority's directory URL (--server or this\n"
    "                             one is required)\n"
    "  --agree-tos                agree to the authority's terms of service when an\n"
    "                             account is created (needed where its directory\n"
    "                             names terms; remembered for renewals)\n"
    "  -d, --domain NAME          a name for the certificate, \"*.\" for a wildcard;\n"
    "                             repeat for more names, at most 16 (required);\n"
    "                             letters, digits and inner hyphens, labels of at\n"
    "                             most 63, names of at most 253 characters\n"
    "  --dns-hook CMD             executable run as `CMD present NAME. VALUE` before\n"
    "                             validation and `CMD cleanup NAME. VALUE` after it,\n"
    "                             one call per record; arguments are passed as they\n"
    "                             are, without a shell, stdin from /dev/null; its\n"
    "                             output goes to stderr (to /dev/null when stderr\n"
    "                             is closed)\n"
    "  --dns PROVIDER             publish the records through a built-in provider\n"
    "                             instead of a hook: exec, rfc2136, powerdns;\n"
    "                             qvacme dns-providers lists them and what each needs\n"
    "  --dns-credentials FILE     the provider's credentials, NAME=VALUE lines; a\n"
    "                             regular file of yours that group and others can\n"
    "                             neither read nor write; its path is remembered,\n"
    "                             never its contents\n"    "  --dns-zone ZONE=PROVIDER[:FILE]\n"
    "                             the records in ZONE and below it go through\n"
    "                             PROVIDER with the credentials of FILE instead\n"
    "                             (the longest ZONE wins; other names take --dns\n"
    "                             or --dns-hook); repeat for more zones; remembered\n"
    "  --deploy-hook CMD          shell command run by /bin/sh -c after every\n"
    "                             certificate stored, with QVACME_CERT, QVACME_KEY,\n"
    "                             QVACME_DOMAINS and QVACME_STORAGE set\n"
    "  --hook-env FILE            variables for both hooks, one NAME=VALUE a line\n"
    "                             (their credentials): a file of this user's that\n"
    "                             group and others cannot read or write; its path\n"
    "                             is remembered, never its contents, and it is read\n"
    "                             again on every renewal; its variables win over\n"
    "                             those of /etc/qvacme/environment, read too\n"
    "  --post-hook CMD            shell command run by /bin/sh -c once at the end of\n"
    "                             a qvacme renew that renewed this certificate or\n"
    "                             others, with QVACME_RENEWED set; remembered\n"
    "  --hook-timeout S           seconds one hook call may take; then it gets\n"
    "                             SIGTERM, SIGKILL 3 s later, and the run fails (120)\n"
    "  --email E                  contact address of the account\n"
    "  --account-dir STORE        the account store: the account key is\n"
    "                             STORE/AUTHORITY/CONTACT/account.key, one per\n"
    "                             authority and contact (default: accounts beside\n"
    "                             DIR); a DIR/account.key of its own goes first;\n"
    "                             remembered\n"
    "  --profile NAME             certificate profile the authority offers\n"
    "  --key-type TYPE            certificate key: ec256 (default), ec384, rsa2048,\n"
    "                             rsa3072 or rsa4096; remembered\n"
    "  --reuse-key                certify the key of the current private.key again\n"
    "                             (same public key, for DANE/TLSA pins); remembered\n"
    "  --challenge TYPE           dns-01 (default) or dns-persist-01: the records\n"
    "                             that qvacme persist prints, set once; then no\n"
    "                             --dns-hook is needed\n"
    "  --eab-kid KID              external account binding: the key identifier and\n"
    "  --eab-hmac-key-file F      the file holding the MAC key (base64url); only\n"
    "                             needed when the account is created, never kept\n"
    "  --storage DIR              directory for account.key, certificate.pem,\n"
    "                             private.key and qvacme.json (default: the working\n"
    "                             directory); created with its missing parents\n"
    "                             (0700), and checked before anything is ordered\n"
    "  --ca-file F                PEM file of the roots that the authority's HTTPS\n"
    "                             certificate must chain to (default: the system's,\n"
    "                             /etc/ssl/certs/ca-certificates.crt, else the\n"
    "                             library's built-in roots)\n"
    "  --proxy URL                HTTP proxy to the authority, http://[USER@]HOST:PORT,\n"
    "                             for this run instead of HTTPS_PROXY; never\n"
    "                             remembered (default: https_proxy, HTTPS_PROXY,\n"
    "                             all_proxy or ALL_PROXY, and NO_PROXY, as curl\n"
    "                             reads them; a password goes there, not here)\n"
    "  --insecure                 do not verify the authority's HTTPS certificate\n"
    "  --no-fast                  a new connection for every request and the fixed\n"
    "                             polling pauses (3 s before each authorization\n"
    "                             poll, one after another; 2 s before each order\n"
    "                             poll) instead of one kept connection and short\n"
    "                             first pauses, asking the order; remembered\n"
    "  --resolver IP[:PORT]       recursive DNS resolver, up to 4, IPv6 as [::1]:53:\n"
    "                             finds the zones and their servers (default: the\n"
    "                             system's) and checks the records with\n"
    "                             --propagation-check resolvers (default: the\n"
    "                             library's public resolvers)\n"
    "  --propagation-check MODE   when the records count as visible:\n"
    "                               authoritative  every authoritative server of the\n"
    "                                              record's zone, asked directly, has\n"
    "                                              the value (the default)\n"
    "                               resolvers      the resolvers see it: for split-\n"
    "                                              horizon DNS whose servers cannot be\n"
    "                                              reached from here\n"
    "                               none           no check, validate at once\n"
    "  --skip-propagation-check   the same as --propagation-check none\n"
    "  --propagation-timeout S    seconds to wait for the records to be visible (120)\n"
    "  --propagation-interval S   seconds between two checks (5)\n"
    "  --no-follow-cname          publish at _acme-challenge.NAME even when it is a\n"
    "                             CNAME; by default the hook is given the end of the\n"
    "                             chain (at most 8 steps) and the check looks there\n"
    "  --dns-port PORT            for tests only: the port authoritative servers are\n"
    "                             asked on (53)\n"
    "  -q, --quiet                no progress on stderr\n"
    "  -v, --verbose              one line on stderr per HTTPS request: method, URL,\n"
    "                             status and milliseconds\n"
    "  --json                     print the final status document on stdout\n"
    "  --dry-run                  order nothing: check these settings as qvacme\n"
    "                             check does and exit 1 on any problem\n"
    "\n"
    "Every record that was presented is cleaned up, also when a later step fails\n"
    "or SIGTERM, SIGINT or SIGHUP stops the run; a stop ends every wait at once\n"
    "and reaches a running hook too.\n"
    "When DIR already holds a certificate for the same names from the same\n"
    "authority that is not due for renewal, nothing is ordered (exit 0).\n"
    "If certificate.pem and private.key are not in DIR afterwards, the pair is\n"
    "saved as qvacme-TIME-PID-certificate.pem and qvacme-TIME-PID-private.key in\n"
    "the working directory (else $TMPDIR or /tmp), named in the message.\n"
;

const char kRenewHelp[] =
    "qvacme renew issues the certificate of DIR again, with its remembered\n"
    "settings, when it is due: at a random moment of the renewal window that the\n"
    "authority suggests (asked again once its Retry-After has passed), else when\n"
    "less than a third of its lifetime is left (half, under ten days). A renewal\n"
    "names the certificate it replaces; on failure the old pair stays in place.\n"
    "After each renewal the programs of /etc/qvacme/hooks/deploy.d run, and once\n"
    "at the end those of /etc/qvacme/hooks/post.d, in the order of their names.\n"
    "\n"
    "  --storage DIR              the storage directory of one certificate\n"
    "                             (default: the working directory)\n"
    "  --all ROOT                 every storage directory below ROOT, each in a\n"
    "                             process of its own; one line per certificate\n"
    "  --jobs N                   with --all, N directories at a time (1)\n"
    "  --days N                   due when fewer than N days are left instead\n"
    "  --force                    renew now, due or not, also one that backs off\n"
    "                             after failures or is paused\n"
    "  --post-hook CMD            run once at the end when any was renewed, instead\n"
    "                             of the remembered post hooks\n"
    "  --no-post-hook             run no post hook, nor those of post.d\n"
    "  --metrics-file FILE        after the run, replace FILE with the metrics of\n"
    "                             show --format prometheus, mode 0644, for a\n"
    "                             textfile collector; not written only warns\n"
    "  --proxy URL                HTTP proxy for this run, as for issue\n"
    "  -v, --verbose              one line on stderr per HTTPS request\n"
    "  -q, --quiet                no progress, and no line for a certificate that\n"
    "                             is not due\n"
    "  --json                     the outcome as JSON on stdout\n"
    "\n"
    "A renewal that failed is tried again no sooner than 1 minute, then 10\n"
    "minutes, 100 minutes, then a day later (and not before the authority's\n"
    "Retry-After); one whose authorizations failed on 5 runs in a row is paused\n"
    "until --force or a change of its settings.\n"
    "\n"
    "With --store URL (or the remembered setting, see qvacme store) the\n"
    "certificates below ROOT are shared by every host that names the store: each\n"
    "is renewed by one host under a lock in the store, and every host writes the\n"
    "newest pair into its own ROOT/NAME and runs the deploy and post hooks there.\n"
    "  --store URL                etcd://HOST:PORT[,HOST:PORT...]/PREFIX\n"
    "                             (etcds:// for TLS)\n"
    "  --store-credentials FILE   the store's user, password and TLS files\n"
    "  --fleet-key FILE           the key that seals the private keys in the store\n"
    "  --deploy-only              never order: only deploy what the store holds\n"
    "  --no-store                 ignore the remembered store setting\n"
    "\n"
    "A lock on DIR/qvacme.lock keeps two runs, from one machine or several\n"
    "sharing the storage, from working on one certificate: the second skips it.\n"
;

const char kShowHelp[] =
    "qvacme show prints the names, issuer, validity, renewal window and last\n"
    "renewal of DIR, or of every storage directory below ROOT, without any\n"
    "request to the authority.\n"
    "\n"
    "  --format FORMAT            text (the default), json for machines, or\n"
    "                             prometheus: the metrics in the Prometheus text\n"
    "                             format\n"
    "  --json                     the same as --format json\n"
;

const char kCheckHelp[] =
    "qvacme check tells, one line per check and without ordering, whether the\n"
    "settings of DIR (or of every storage directory below ROOT) would work: the\n"
    "settings file, the storage directory, the trust anchors, the hooks, the\n"
    "authority (directory, terms of service, profiles, the account of\n"
    "account.key), each name's zone and authoritative servers (or the\n"
    "resolvers), a CNAME delegation's target, CAA, and the DNS provider tried\n"
    "end to end as qvacme dns-test does (a test value published, seen at the\n"
    "authoritative servers, removed). --json for machines;\n"
    "exit 1 on any problem. qvacme renew runs the part without DNS on every\n"
    "run: a certificate that is not due but could not be renewed fails it.\n"
    "With --store URL, or the remembered store (see qvacme store), a line for\n"
    "the store too: whether it answers, how many certificates it holds, and\n"
    "whether the fleet key opens their keys.\n"
    "\n"
    "  --proxy URL                HTTP proxy for this run, as for issue; the\n"
    "                             proxy in use is one of the checks\n"
    "  -v, --verbose              one line on stderr per HTTPS request, and the\n"
    "                             steps of the provider's test\n";

const char kPersistHelp[] =
    "qvacme persist prints the dns-persist-01 TXT records of the NAMEs for the\n"
    "account of DIR, to set once for issue --challenge dns-persist-01; it takes\n"
    "the options of issue but needs no hook.\n"
    "  --check                    also look for them (as --propagation-check\n"
    "                             says) and fail naming those not in place\n";

const char kRevokeHelp[] =
    "qvacme revoke revokes the certificate of DIR, signed by the account key\n"
    "(by the certificate's own key when DIR has no account.key). REASON is\n"
    "unspecified (the default), keyCompromise, affiliationChanged, superseded\n"
    "or cessationOfOperation. qvacme renew then replaces the certificate;\n"
    "after keyCompromise with a new key, --reuse-key or not.\n";

const char kRetireHelp[] =
    "qvacme retire stops renewing the certificate of DIR: its qvacme.json is\n"
    "renamed qvacme.json.retired-TIME, so renew, renew --all, show --all and\n"
    "check --all pass DIR over. Nothing is deleted and nothing is sent to the\n"
    "authority: the certificate, its key and the account stay in place until\n"
    "you remove them; renaming the file back renews DIR again.\n";

const char kAccountHelp[] =
    "qvacme account works on the account of DIR's account key:\n"
    "  show                       its URL, status and contacts\n"
    "  update --email E           replaces the contacts with mailto:E (repeat\n"
    "                             for more; --email \"\" removes them) and\n"
    "                             remembers E for qvacme issue and renew; not\n"
    "                             for a shared account, which is its contact's\n"
    "  key-rollover               a new account key; the old file is kept as\n"
    "                             account.key.replaced-TIME\n"
    "  deactivate --yes           deactivates the account for good (without\n"
    "                             --yes: says what would happen, exit 2)\n"
    "  migrate                    moves each storage directory that holds an\n"
    "                             account.key of its own onto the shared account\n"
    "                             of the account store: the first key of an\n"
    "                             authority and contact becomes the shared one,\n"
    "                             the others are kept as\n"
    "                             DIR/account.key.migrated-TIME\n"
    "When qvacme issue or renew orders for an account of the directory's own\n"
    "and the remembered --email is not among its contacts, they are set to it.\n";

const char kStoreHelp[] =
    "qvacme store migrate copies the certificates of the storage directories\n"
    "below ROOT into the store at URL (their settings, pairs, account keys,\n"
    "renewal records and events), or those of a store into ROOT/NAME, leaving\n"
    "what the other side already holds alone; run again, it copies nothing.\n"
    "qvacme store show prints the remembered setting, read from the file store\n"
    "in qvacme's settings directory (lines store=URL, store-credentials=FILE,\n"
    "fleet-key=FILE), which renew --all then uses as if given.\n";

const char kCommonHelp[] =
    "Every command takes -h/--help (its own help), and -- ends the options.\n"
    "qvacme -V/--version names the versions of qvacme, the library, Mbed TLS and\n"
    "c-ares. When stderr is the journal, each line carries its priority.\n"
    "\n"
    "Exit status: 0 issued, renewed, not due or skipped for the lock; 1 failed,\n"
    "held back after failures, or not stored (the reason on stderr); 2 bad\n"
    "usage; 128+N stopped by signal N.\n";

// One command: its name, usage line, help and parser.
struct Command {
  const char* name;
  const char* usage;
  const char* help;
  CommandLine (*parse)(const std::vector<std::string>&);
};

constexpr size_t kMaxNames = 16;  // what acme_order takes
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

// Why name cannot stand in a certificate as a DNS name, or "" when it can.
// A wildcard is "*." as the whole first label.
std::string name_problem(const std::string& name) {
  if (name.empty()) return "empty name";
  if (name.size() > kMaxNameLength)
    return std::to_string(name.size()) + " characters, longer than a DNS name may be (" +
           std::to_string(kMaxNameLength) + ")";
  if (name.back() == '.') return "ends with a dot (give names without the trailing dot)";
  unsigned char address[16];
  if (inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1)
    return "an IP address, which dns-01 cannot prove (give DNS names only)";
  std::string_view rest = name;
  if (rest.substr(0, 2) == "*.") rest.remove_prefix(2);
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return "empty label";
    if (label.size() > kMaxLabelLength)
      return "label of " + std::to_string(label.size()) + " characters, longer than " +
             std::to_string(kMaxLabelLength);
    for (const unsigned char c : label) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') continue;
      if (c == '*') return "a wildcard may only be \"*.\" at the start";
      char shown[8];
      std::snprintf(shown, sizeof shown, c > 0x20 && c < 0x7f ? "'%c'" : "\\x%02x", c);
      return std::string("character ") + shown +
             " not allowed: letters, digits and hyphens only (internationalized names in their xn-- form)";
    }
    if (label.front() == '-' || label.back() == '-') return "a label may not begin or end with a hyphen";
    if (dot == std::string_view::npos) return "";
    rest.remove_prefix(dot + 1);
  }
}

// A name as a message shows it: quoted, long ones shortened.
std::string shown_name(const std::string& name) {
  return "\"" + (name.size() > 64 ? cut_on_a_character(name, 63) : name) + "\"";
}

bool parse_seconds(const std::string& text, int min, int& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || v < min || v > 86400) return false;
  out = static_cast<int>(v);
  return true;
}

// "a.b.c.d", "a.b.c.d:port", an IPv6 address alone, "[IPv6]" or
// "[IPv6]:port", as the library and the DNS client read them.
bool valid_resolver(const std::string& text) {
  size_t colon = text.find(':');
  std::string ip = text.substr(0, colon);
  int family = AF_INET;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) return false;
    ip = text.substr(1, close - 1);
    colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    family = AF_INET6;
  } else if (colon != text.rfind(':')) {
    ip = text;
    colon = std::string::npos;
    family = AF_INET6;
  }
  unsigned char addr[16];
  if (inet_pton(family, ip.c_str(), addr) != 1) return false;
  if (colon == std::string::npos) return true;
  int port = 0;
  return parse_seconds(text.substr(colon + 1), 1, port) && port <= 65535;
}

CommandLine bad_usage(const std::string& message) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kBadUsage;
  cl.error = message;
  return cl;
}

using Flags = std::map<std::string, std::function<void()>>;
using Valued = std::map<std::string, std::function<void(const std::string&)>>;

// The one-letter forms of options, where a command has the long one.
const std::pair<const char*, const char*> kShortOptions[] = {
    {"-d", "--domain"}, {"-q", "--quiet"}, {"-v", "--verbose"}, {"-h", "--help"}};

// Reads "--name", "--name value", "--name=value", the short forms ("-q",
// "-dNAME"/"-d NAME") into the setters, up to "--", after which nothing
// is an option (and no command takes anything else). Returns the first
// usage error, or "". A setter reports a bad value through error; -h and
// --help set help and stop.
std::string read_options(const std::vector<std::string>& args, const Flags& flags, const Valued& valued,
                         std::string& error, bool& help) {
  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (name == "--") {
      if (i + 1 < args.size()) return "unexpected argument \"" + args[i + 1] + "\"";
      break;
    }
    if (name.rfind("--", 0) == 0) {
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
    } else if (name.size() >= 2 && name[0] == '-') {
      const std::string letter = name.substr(0, 2);
      const char* long_name = nullptr;
      for (const auto& [short_name, full] : kShortOptions)
        if (letter == short_name) long_name = full;
      const bool takes_value = long_name && valued.count(long_name);
      if (!long_name || (!takes_value && !flags.count(long_name) && std::string(long_name) != "--help"))
        return "unknown option " + name;
      if (name.size() > 2) {
        if (!takes_value) return "unknown option " + name;
        value = name.substr(2);
      }
      name = long_name;
    } else {
      return "unexpected argument \"" + name + "\"";
    }
    if (name == "--help") {
      if (value) return "--help takes no value";
      help = true;
      return "";
    }

    if (auto f = flags.find(name); f != flags.end()) {
      if (value) return name + " takes no value";
      f->second();
      continue;
    }
    auto v = valued.find(name);
    if (v == valued.end()) return "unknown option " + name;
    if (!value) {
      if (i + 1 >= args.size()) return name + " wants a value";
      value = args[++i];
    }
    v->second(*value);
  }
  return error;
}

// A setter for an option taking a whole number in [min, max].
std::function<void(const std::string&)> number_setter(std::string& error, const char* name, int min, int max,
                                                      const char* what, int& field) {
  return [&error, out = &field, name, min, max, what](const std::string& v) {
    if (!parse_seconds(v, min, *out) || *out > max)
      error = std::string(name) + " wants a whole number of " + what + ", at least " + std::to_string(min) +
              (max < 86400 ? " and at most " + std::to_string(max) : "");
  };
}

CommandLine help_requested(const char* command) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kHelp;
  cl.help_for = command;
  return cl;
}

// The options of issue that dns-test takes: what makes and tries the provider.
const std::set<std::string> kDnsTestOptions = {
    "--dns", "--dns-credentials", "--dns-zone", "--dns-hook", "--hook-env", "--hook-timeout", "--domain", "--resolver",
    "--dns-port", "--propagation-check", "--skip-propagation-check", "--propagation-timeout",
    "--propagation-interval", "--no-follow-cname", "--storage", "--quiet", "--json"};

// issue's options; dns_test: only those of kDnsTestOptions, and the checks
// of dns-test instead of issue's.
CommandLine parse_issue(const std::vector<std::string>& args, bool dns_test = false) {
  CommandLine cl;
  cl.kind = dns_test ? CommandLine::Kind::kDnsTest : CommandLine::Kind::kIssue;
  IssueOptions& o = cl.issue;
  std::string error;
  std::optional<std::string> server;
  bool staging = false;

  const Flags flags = {
      {"--insecure", [&] { o.insecure = true; }},
      {"--staging", [&] { staging = true; }},
      {"--agree-tos", [&] { o.agree_tos = true; }},
      {"--skip-propagation-check", [&] { o.propagation_check = PropagationMode::kNone; }},
      {"--no-follow-cname", [&] { o.follow_cname = false; }},
      {"--quiet", [&] { o.quiet = true; }},
      {"--verbose", [&] { o.verbose = true; }},
      {"--json", [&] { o.json = true; }},
      {"--dry-run", [&] { o.dry_run = true; }},
      {"--reuse-key", [&] { o.reuse_key = true; }},
      {"--check", [&] { o.check = true; }},
      {"--no-fast", [&] { o.fast = false; }},
  };
  auto text = [&](const char* name, std::optional<std::string>& field) {
    return [&error, &field, name](const std::string& v) {
      if (v.empty()) error = std::string(name) + " wants a value";
      field = v;
    };
  };
  const Valued valued = {
      {"--directory", [&](const std::string& v) { o.directory_url = v; }},
      {"--server", text("--server", server)},
      {"--email", [&](const std::string& v) { o.email = v; }},
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--ca-file", [&](const std::string& v) { o.ca_file = v; }},
      {"--proxy",
       [&](const std::string& v) {
         if (const std::string why = proxy_option_problem(v); !why.empty()) error = why;
         o.proxy = v;
       }},
      {"--resolver",
       [&](const std::string& v) {
         if (!valid_resolver(v)) error = "--resolver wants IPv4[:PORT] or [IPv6][:PORT], not \"" + v + "\"";
         o.resolvers.push_back(v);
       }},
      {"--dns-hook", [&](const std::string& v) { o.dns_hook = v; }},
      {"--dns", text("--dns", o.dns_provider)},
      {"--dns-credentials", text("--dns-credentials", o.dns_credentials)},
      {"--dns-zone",
       [&](const std::string& v) {
         const size_t eq = v.find('='), colon = v.find(':', eq == std::string::npos ? 0 : eq);
         ZoneProvider z;
         z.zone = lower_case(v.substr(0, eq));
         while (!z.zone.empty() && z.zone.back() == '.') z.zone.pop_back();
         if (eq != std::string::npos) z.provider = v.substr(eq + 1, colon == std::string::npos ? colon : colon - eq - 1);
         if (colon != std::string::npos) z.credentials = v.substr(colon + 1);
         if (eq == std::string::npos || z.provider.empty() || name_problem(z.zone) != "" ||
             (z.credentials && z.credentials->empty()))
           error = "--dns-zone wants ZONE=PROVIDER or ZONE=PROVIDER:FILE, not " + shown_name(v);
         for (const auto& known : o.dns_zones)
           if (known.zone == z.zone) error = "--dns-zone " + z.zone + " is given twice";
         o.dns_zones.push_back(z);
       }},
      {"--deploy-hook", text("--deploy-hook", o.deploy_hook)},
      {"--hook-env", text("--hook-env", o.hook_env)},
      {"--profile", text("--profile", o.profile)},
      {"--key-type",
       [&](const std::string& v) {
         if (v != "ec256" && v != "ec384" && v != "rsa2048" && v != "rsa3072" && v != "rsa4096")
           error = "--key-type wants ec256, ec384, rsa2048, rsa3072 or rsa4096, not \"" + v + "\"";
         o.key_type = v;
       }},
      {"--challenge",
       [&](const std::string& v) {
         if (v != "dns-01" && v != "dns-persist-01")
           error = "--challenge wants dns-01 or dns-persist-01, not \"" + v + "\"";
         o.persist = v == "dns-persist-01";
       }},
      {"--eab-kid", text("--eab-kid", o.eab_kid)},
      {"--account-dir", text("--account-dir", o.account_dir)},
      {"--post-hook", text("--post-hook", o.post_hook)},
      {"--eab-hmac-key-file", text("--eab-hmac-key-file", o.eab_hmac_key_file)},
      {"--domain",
       [&](const std::string& v) {
         if (v.empty()) error = "-d wants a name";
         o.domains.push_back(v);
       }},
      {"--propagation-check",
       [&](const std::string& v) {
         const std::map<std::string, PropagationMode> modes = {{"authoritative", PropagationMode::kAuthoritative},
                                                               {"resolvers", PropagationMode::kResolvers},
                                                               {"none", PropagationMode::kNone}};
         auto m = modes.find(v);
         if (m == modes.end())
           error = "--propagation-check wants authoritative, resolvers or none, not \"" + v + "\"";
         else
           o.propagation_check = m->second;
       }},
      {"--dns-port",
       [&](const std::string& v) {
         if (!parse_seconds(v, 1, o.dns_port) || o.dns_port > 65535) error = "--dns-port wants a port number";
       }},
      {"--propagation-timeout",
       number_setter(error, "--propagation-timeout", 0, 86400, "seconds", o.propagation_timeout)},
      {"--propagation-interval",
       number_setter(error, "--propagation-interval", 1, 86400, "seconds", o.propagation_interval)},
      {"--hook-timeout", number_setter(error, "--hook-timeout", 1, 86400, "seconds", o.hook_timeout)},
  };
  bool help = false;
  if (dns_test) {
    Flags f = flags;
    Valued v = valued;
    for (auto it = f.begin(); it != f.end();) it = kDnsTestOptions.count(it->first) ? std::next(it) : f.erase(it);
    for (auto it = v.begin(); it != v.end();) it = kDnsTestOptions.count(it->first) ? std::next(it) : v.erase(it);
    if (const std::string why = read_options(args, f, v, error, help); !why.empty()) return bad_usage(why);
    if (help) return help_requested("dns-test");
    if (o.dns_hook.empty() && !o.dns_provider && o.dns_zones.empty())
      return bad_usage("dns-test: --dns, --dns-hook or --dns-zone is required");
    if (!o.dns_hook.empty() && o.dns_provider && *o.dns_provider != "exec")
      return bad_usage("--dns-hook and --dns " + *o.dns_provider + " do not go together");
    if (o.dns_credentials && !o.dns_provider) return bad_usage("--dns-credentials goes with --dns");
    if (o.domains.empty()) return bad_usage("dns-test: at least one -d NAME is required");
    if (const std::string why = names_problem(o.domains); !why.empty()) return bad_usage(why);
    if (o.resolvers.size() > 4) return bad_usage("at most 4 --resolver");
    return cl;
  }
  if (const std::string why = read_options(args, flags, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("issue");

  if (server && !o.directory_url.empty()) return bad_usage("--server and --directory do not go together");
  if (server || (staging && !o.directory_url.empty())) {
    std::string why;
    o.directory_url = directory_for(server ? *server : o.directory_url, staging, why);
    if (o.directory_url.empty()) return bad_usage(why);
  }
  if (o.directory_url.empty()) return bad_usage("--server or --directory is required");
  if (o.dns_hook.empty() && !o.dns_provider && o.dns_zones.empty() && !o.persist)
    return bad_usage("--dns-hook, --dns or --dns-zone is required");
  if (!o.dns_hook.empty() && o.dns_provider && *o.dns_provider != "exec")
    return bad_usage("--dns-hook and --dns " + *o.dns_provider + " do not go together");
  if (o.dns_credentials && !o.dns_provider) return bad_usage("--dns-credentials goes with --dns");
  if (o.domains.empty()) return bad_usage("at least one -d NAME is required");
  if (const std::string why = names_problem(o.domains); !why.empty()) return bad_usage(why);
  if (o.resolvers.size() > 4) return bad_usage("at most 4 --resolver");
  if (o.eab_kid.has_value() != o.eab_hmac_key_file.has_value())
    return bad_usage("--eab-kid and --eab-hmac-key-file go together");
  const std::pair<const char*, const std::string*> literal[] = {
      {"--directory", &o.directory_url},
      {"--storage", o.storage_dir ? &*o.storage_dir : nullptr},
      {"--ca-file", o.ca_file ? &*o.ca_file : nullptr},
      {"--hook-env", o.hook_env ? &*o.hook_env : nullptr},
      {"--account-dir", o.account_dir ? &*o.account_dir : nullptr},
      {"--dns-credentials", o.dns_credentials ? &*o.dns_credentials : nullptr}};
  for (const auto& [option, text] : literal)
    if (text && needs_json_escape(*text))
      return bad_usage(std::string(option) + ": " + kLiteralOnly);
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
  for (const auto& [option, text] : recorded)
    if (text && !valid_utf8(*text)) return bad_usage(std::string(option) + ": not valid UTF-8");
  // The library speaks to authorities over HTTPS only: say so before anything is made.
  if (o.directory_url.rfind("https://", 0) != 0)
    return bad_usage("--directory wants an https:// directory URL, not \"" + o.directory_url + "\"");
  return cl;
}

// A setter for an option whose value is a path or URL, never empty.
std::function<void(const std::string&)> text_setter(std::string& error, const char* option,
                                                    std::optional<std::string>& into) {
  return [&error, option, &into](const std::string& v) {
    if (v.empty()) error = std::string(option) + " wants a value";
    into = v;
  };
}

// Why the store options cannot name a store, or "".
std::string store_problem(const StoreOptions& s) {
  if (s.url && !is_store_url(*s.url))
    return "--store wants etcd://HOST:PORT[,HOST:PORT...]/PREFIX or etcds://..., not \"" + *s.url + "\"";
  if ((s.credentials || s.fleet_key) && !s.url) return "--store-credentials and --fleet-key go with a store URL";
  return "";
}

// --storage DIR or --all ROOT, at most one of them, for renew and show;
// neither is the working directory, as for issue.
std::string one_place(std::optional<std::string>& storage, const std::optional<std::string>& all) {
  if (storage && all) return "--storage and --all do not go together";
  if (!storage && !all) storage = ".";
  if ((storage && storage->empty()) || (all && all->empty())) return (storage ? "--storage" : "--all") +
                                                                      std::string(" wants a directory");
  if (storage && needs_json_escape(*storage))
    return std::string("--storage: ") + kLiteralOnly;
  return "";
}

CommandLine parse_renew(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kRenew;
  RenewOptions& o = cl.renew;
  std::string error;
  int days = 0;
  bool days_given = false, jobs_given = false;
  const Flags flags = {
      {"--force", [&] { o.force = true; }},
      {"--no-post-hook", [&] { o.no_post_hook = true; }},
      {"--quiet", [&] { o.quiet = true; }},
      {"--verbose", [&] { o.verbose = true; }},
      {"--json", [&] { o.json = true; }},
      {"--deploy-only", [&] { o.deploy_only = true; }},
      {"--no-store", [&] { o.store.none = true; }},
  };
  auto days_setter = number_setter(error, "--days", 1, 3650, "days", days);
  auto jobs_setter = number_setter(error, "--jobs", 1, 64, "directories", o.jobs);
  const Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--all", [&](const std::string& v) { o.all_root = v; }},
      {"--store", text_setter(error, "--store", o.store.url)},
      {"--store-credentials", text_setter(error, "--store-credentials", o.store.credentials)},
      {"--fleet-key", text_setter(error, "--fleet-key", o.store.fleet_key)},
      {"--proxy",
       [&](const std::string& v) {
         if (const std::string why = proxy_option_problem(v); !why.empty()) error = why;
         o.proxy = v;
       }},
      {"--post-hook",
       [&](const std::string& v) {
         if (v.empty()) error = "--post-hook wants a value";
         o.post_hook = v;
       }},
      {"--metrics-file",
       [&](const std::string& v) {
         if (v.empty()) error = "--metrics-file wants a file";
         o.metrics_file = v;
       }},
      {"--days",
       [&](const std::string& v) {
         days_given = true;
         days_setter(v);
       }},
      {"--jobs",
       [&](const std::string& v) {
         jobs_given = true;
         jobs_setter(v);
       }},
  };
  bool help = false;
  if (const std::string why = read_options(args, flags, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("renew");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  if (jobs_given && !o.all_root) return bad_usage("--jobs goes with --all");
  if (days_given && o.force) return bad_usage("--days and --force do not go together");
  if (o.post_hook && o.no_post_hook) return bad_usage("--post-hook and --no-post-hook do not go together");
  if (o.post_hook && !valid_utf8(*o.post_hook)) return bad_usage("--post-hook: not valid UTF-8");
  if (days_given) o.days = days;
  if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  if ((o.store.url || o.deploy_only) && !o.all_root) return bad_usage("--store and --deploy-only go with --all");
  if (o.store.url && o.store.none) return bad_usage("--store and --no-store do not go together");
  return cl;
}

CommandLine parse_store(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kStore;
  StoreCommandOptions& o = cl.store;
  if (args.empty()) return bad_usage("store: a verb is required (migrate, show)");
  if (args[0] == "-h" || args[0] == "--help") return help_requested("store");
  o.verb = args[0];
  if (o.verb != "migrate" && o.verb != "show")
    return bad_usage("store: unknown verb \"" + o.verb + "\" (migrate, show)");
  std::string error;
  const Valued valued = {
      {"--from", text_setter(error, "--from", o.from)},
      {"--to", text_setter(error, "--to", o.to)},
      {"--store-credentials", text_setter(error, "--store-credentials", o.store.credentials)},
      {"--fleet-key", text_setter(error, "--fleet-key", o.store.fleet_key)},
  };
  bool help = false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const std::string why = read_options(rest, {}, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("store");
  if (o.verb == "show" && !rest.empty()) return bad_usage("store show takes no options");
  if (o.verb == "migrate") {
    if (!o.from || !o.to) return bad_usage("store migrate: --from and --to are required");
    if (is_store_url(*o.from) == is_store_url(*o.to))
      return bad_usage("store migrate: one of --from and --to is a directory, the other an etcd:// URL");
    o.store.url = is_store_url(*o.from) ? o.from : o.to;
    if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  }
  return cl;
}

CommandLine parse_check(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kCheck;
  CheckOptions& o = cl.check;
  std::string error;
  const Flags flags = {{"--json", [&] { o.json = true; }},
                       {"--verbose", [&] { o.verbose = true; }},
                       {"--no-store", [&] { o.store.none = true; }}};
  const Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--all", [&](const std::string& v) { o.all_root = v; }},
      {"--store", text_setter(error, "--store", o.store.url)},
      {"--store-credentials", text_setter(error, "--store-credentials", o.store.credentials)},
      {"--fleet-key", text_setter(error, "--fleet-key", o.store.fleet_key)},
      {"--proxy",
       [&](const std::string& v) {
         if (const std::string why = proxy_option_problem(v); !why.empty()) error = why;
         o.proxy = v;
       }},
  };
  bool help = false;
  if (const std::string why = read_options(args, flags, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("check");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  if (o.store.url && o.store.none) return bad_usage("--store and --no-store do not go together");
  return cl;
}

CommandLine parse_acme_dns(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kAcmeDnsRegister;
  AcmeDnsRegisterOptions& o = cl.acme_dns;
  if (args.empty() || (args[0] != "register" && args[0] != "-h" && args[0] != "--help"))
    return bad_usage("acme-dns wants the subcommand register");
  std::string error;
  const Valued valued = {
      {"--api-url", [&](const std::string& v) { o.api_url = v; }},
      {"--credentials", [&](const std::string& v) { o.credentials = v; }},
      {"--ca-file", [&](const std::string& v) { o.ca_file = v; }},
      {"--allow-from", [&](const std::string& v) { o.allow_from.push_back(v); }},
      {"--domain", [&](const std::string& v) { o.names.push_back(v); }},
  };
  bool help = false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const std::string why = read_options(rest, {}, valued, error, help); !why.empty()) return bad_usage(why);
  if (help || args[0] != "register") return help_requested("acme-dns");
  if (o.api_url.rfind("https://", 0) != 0 && o.api_url.rfind("http://", 0) != 0)
    return bad_usage("acme-dns register: --api-url wants the server's http(s):// address");
  if (o.credentials.empty()) return bad_usage("acme-dns register: --credentials FILE is required");
  return cl;
}

CommandLine parse_show(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kShow;
  ShowOptions& o = cl.show;
  std::string error;
  std::optional<std::string> format;
  bool json = false;
  const Flags flags = {{"--json", [&] { json = true; }}};
  const Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--all", [&](const std::string& v) { o.all_root = v; }},
      {"--format", [&](const std::string& v) { format = v; }},
  };
  bool help = false;
  if (const std::string why = read_options(args, flags, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("show");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  constexpr std::pair<const char*, ShowFormat> kFormats[] = {
      {"text", ShowFormat::kText}, {"json", ShowFormat::kJson}, {"prometheus", ShowFormat::kPrometheus}};
  if (json) o.format = ShowFormat::kJson;
  if (format) {
    const auto* f = std::find_if(std::begin(kFormats), std::end(kFormats),
                                 [&](const auto& known) { return *format == known.first; });
    if (f == std::end(kFormats)) return bad_usage("--format wants text, json or prometheus, not " + shown_name(*format));
    if (json && f->second != ShowFormat::kJson) return bad_usage("--json and --format " + *format + " do not go together");
    o.format = f->second;
  }
  return cl;
}

// The reasons an authority takes, by their RFC 5280 names.
constexpr std::pair<const char*, int> kRevocationReasons[] = {
    {"unspecified", 0}, {"keyCompromise", 1}, {"affiliationChanged", 3}, {"superseded", 4},
    {"cessationOfOperation", 5}};

CommandLine parse_revoke(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kRevoke;
  RevokeOptions& o = cl.revoke;
  std::string error;
  const Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--reason", [&](const std::string& v) { o.reason = v; }},
  };
  bool help = false;
  if (const std::string why = read_options(args, {}, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("revoke");
  std::optional<std::string> storage = o.storage_dir;
  if (const std::string why = one_place(storage, std::nullopt); !why.empty()) return bad_usage(why);
  o.reason_code = revocation_reason_code(o.reason);
  if (o.reason_code < 0) {
    std::string names;
    for (const auto& [name, code] : kRevocationReasons) names += (names.empty() ? "" : ", ") + std::string(name);
    return bad_usage("--reason wants one of " + names + ", not \"" + o.reason + "\"");
  }
  return cl;
}

CommandLine parse_retire(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kRetire;
  RetireOptions& o = cl.retire;
  std::string error;
  const Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
  };
  bool help = false;
  if (const std::string why = read_options(args, {}, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("retire");
  std::optional<std::string> storage = o.storage_dir;
  if (const std::string why = one_place(storage, std::nullopt); !why.empty()) return bad_usage(why);
  return cl;
}

// The verbs of qvacme account, each with the options it takes besides
// --storage and --json.
struct AccountVerb {
  const char* name;
  std::set<std::string> options;
};
const AccountVerb kAccountVerbs[] = {
    {"show", {}},
    {"update", {"--email"}},
    {"key-rollover", {}},
    {"deactivate", {"--yes"}},
};

CommandLine parse_account(const std::vector<std::string>& args) {
  std::string verbs;
  for (const auto& v : kAccountVerbs) verbs += (verbs.empty() ? "" : ", ") + std::string(v.name);
  verbs += ", migrate";  // parsed on its own: it works on many directories
  if (args.empty()) return bad_usage("qvacme account wants one of " + verbs);
  if (args[0] == "-h" || args[0] == "--help") return help_requested("account");
  const AccountVerb* verb = nullptr;
  for (const auto& v : kAccountVerbs)
    if (args[0] == v.name) verb = &v;
  if (!verb) return bad_usage("qvacme account wants one of " + verbs + ", not \"" + args[0] + "\"");
  CommandLine cl;
  cl.kind = CommandLine::Kind::kAccount;
  AccountOptions& o = cl.account;
  o.verb = verb->name;
  std::string error;
  bool email_given = false;
  Flags flags = {{"--json", [&] { o.json = true; }}, {"--yes", [&] { o.yes = true; }}};
  Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--email",
       [&](const std::string& v) {
         email_given = true;
         o.emails.push_back(v);
       }},
  };
  // What the verb does not take is unknown to it.
  auto takes = [verb](const std::string& option) {
    return option == "--json" || option == "--storage" || verb->options.count(option) > 0;
  };
  for (auto it = flags.begin(); it != flags.end();) it = takes(it->first) ? std::next(it) : flags.erase(it);
  for (auto it = valued.begin(); it != valued.end();) it = takes(it->first) ? std::next(it) : valued.erase(it);
  bool help = false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const std::string why = read_options(rest, flags, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("account");
  std::optional<std::string> storage = o.storage_dir;
  if (const std::string why = one_place(storage, std::nullopt); !why.empty()) return bad_usage(why);
  if (o.verb == "update") {
    if (!email_given) return bad_usage("account update wants --email E (--email \"\" removes the contacts)");
    const bool removal = o.emails.size() == 1 && o.emails[0].empty();
    for (const auto& e : o.emails) {
      if (removal) break;
      if (e.empty()) return bad_usage("--email \"\" removes the contacts, and goes alone");
      if (!valid_utf8(e) || e.find_first_of(" ,<>\"\\") != std::string::npos || e.find('@') == std::string::npos)
        return bad_usage("--email wants an address such as ops@example.org, not " + shown_name(e));
    }
    if (removal) o.emails.clear();
  }
  return cl;
}

CommandLine parse_account_migrate(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kAccountMigrate;
  MigrateOptions& o = cl.migrate;
  std::string error;
  const Valued valued = {
      {"--storage", [&](const std::string& v) { o.storage_dir = v; }},
      {"--all", [&](const std::string& v) { o.all_root = v; }},
      {"--account-dir",
       [&](const std::string& v) {
         if (v.empty()) error = "--account-dir wants a directory";
         o.account_dir = v;
       }},
  };
  bool help = false;
  if (const std::string why = read_options(args, {}, valued, error, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("account");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  if (o.account_dir && needs_json_escape(*o.account_dir)) return bad_usage(std::string("--account-dir: ") + kLiteralOnly);
  return cl;
}

}  // namespace

int revocation_reason_code(std::string& name) {
  for (const auto& [known, code] : kRevocationReasons)
    if (lower_case(name) == lower_case(known)) {
      name = known;
      return code;
    }
  return -1;
}

// Every name acceptable, none twice (DNS names ignore case), not too many.
std::string names_problem(const std::vector<std::string>& names) {
  if (names.size() > kMaxNames)
    return "at most " + std::to_string(kMaxNames) + " -d names in one certificate, not " +
           std::to_string(names.size());
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (const std::string why = name_problem(name); !why.empty())
      return "-d " + shown_name(name) + ": " + why;
    if (!seen.insert(lower_case(name)).second) return "-d " + shown_name(name) + " is given twice";
  }
  return "";
}

bool same_names(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string> x, y;
  for (const auto& n : a) x.insert(lower_case(n));
  for (const auto& n : b) y.insert(lower_case(n));
  return x == y;
}

bool is_store_url(const std::string& text) {
  return text.rfind("etcd://", 0) == 0 || text.rfind("etcds://", 0) == 0;  // as is_etcd_url
}

bool needs_json_escape(const std::string& text) {
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c < 0x20) return true;
  return !valid_utf8(text);  // the JSON writer would put U+FFFD there
}

namespace {

// issue, refusing what belongs to persist.
CommandLine parse_issue_command(const std::vector<std::string>& args) {
  CommandLine cl = parse_issue(args);
  if (cl.kind == CommandLine::Kind::kIssue && cl.issue.check) return bad_usage("--check belongs to qvacme persist");
  return cl;
}

// The options of issue, for the records that dns-persist-01 proves with.
CommandLine parse_persist(const std::vector<std::string>& args) {
  std::vector<std::string> as_issue{"--challenge", "dns-persist-01"};
  as_issue.insert(as_issue.end(), args.begin(), args.end());
  CommandLine cl = parse_issue(as_issue);
  if (cl.kind == CommandLine::Kind::kIssue) cl.kind = CommandLine::Kind::kPersist;
  return cl;
}

// account migrate works on many directories; the other verbs on one.
CommandLine parse_account_command(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "migrate")
    return parse_account_migrate(std::vector<std::string>(args.begin() + 1, args.end()));
  return parse_account(args);
}

CommandLine parse_dns_providers(const std::vector<std::string>& args) {
  if (!args.empty())
    return args[0] == "-h" || args[0] == "--help" ? help_requested("dns-providers")
                                                  : bad_usage("dns-providers takes no arguments");
  CommandLine cl;
  cl.kind = CommandLine::Kind::kDnsProviders;
  return cl;
}

CommandLine parse_dns_test(const std::vector<std::string>& args) { return parse_issue(args, true); }

const Command kCommands[] = {
    {"issue", kIssueUsage, kIssueHelp, parse_issue_command},
    {"renew", kRenewUsage, kRenewHelp, parse_renew},
    {"show", kShowUsage, kShowHelp, parse_show},
    {"check", kCheckUsage, kCheckHelp, parse_check},
    {"persist", kPersistUsage, kPersistHelp, parse_persist},
    {"revoke", kRevokeUsage, kRevokeHelp, parse_revoke},
    {"retire", kRetireUsage, kRetireHelp, parse_retire},
    {"account", kAccountUsage, kAccountHelp, parse_account_command},
    {"dns-providers", kDnsProvidersUsage, kDnsProvidersHelp, parse_dns_providers},
    {"dns-test", kDnsTestUsage, kDnsTestHelp, parse_dns_test},
    {"acme-dns", kAcmeDnsUsage, kAcmeDnsHelp, parse_acme_dns},
    {"store", kStoreUsage, kStoreHelp, parse_store},
};

// The --help text of one command, or of all of them when command is null.
std::string help_text(const Command* command) {
  std::string text;
  for (const Command& c : kCommands)
    if (!command || command == &c) text += (text.empty() ? "usage: " : "       ") + std::string(c.usage);
  if (!command) text += "       qvacme --help | --version\n";
  for (const Command& c : kCommands)
    if (!command || command == &c) text += "\n" + std::string(c.help);
  return text + "\n" + kCommonHelp;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return bad_usage("no command given");
  const std::string& command = args[0];
  CommandLine cl;
  if (command == "-h" || command == "--help" || command == "help") {
    // "help COMMAND" is that command's help.
    if (command == "help" && args.size() > 1) return parse_command_line({args[1], "--help"});
    return help_requested(nullptr);
  }
  if (command == "-V" || command == "--version" || command == "version") {
    cl.kind = CommandLine::Kind::kVersion;
    return cl;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Command& c : kCommands)
    if (command == c.name) return c.parse(rest);
  return bad_usage("unknown command \"" + command + "\"");
}

std::string usage_text(const std::string& command) {
  for (const Command& c : kCommands)
    if (command == c.name) return help_text(&c);
  return help_text(nullptr);
}

}  // namespace qvacme

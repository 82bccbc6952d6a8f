// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme check.
#include "commands/command_table.h"
#include "shared/proxy_env.h"

namespace qvacme {
namespace {

CheckOptions& of(Parsing& p) { return p.cl.check; }

const std::vector<Option> kCheckOptions = {
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { of(p).storage_dir = v; }},
    {shared_option::kAll, [](Parsing& p, const std::string& v) { of(p).all_root = v; }},
    {shared_option::kProxy,
     [](Parsing& p, const std::string& v) {
       if (const std::string why = proxy_option_problem(v); !why.empty()) p.error = why;
       of(p).proxy = v;
     },
     0,
     "HTTP proxy for this run, as for issue; the\n"
     "proxy in use is one of the checks"},
    {shared_option::kStore, [](Parsing& p, const std::string& v) { set_text(p, "--store", v, of(p).store.url); }, 0,
     "the store a fleet of hosts shares, checked too:\n"
     "whether it answers, its certificates, whether\n"
     "the fleet key opens their keys"},
    {shared_option::kStoreCredentials,
     [](Parsing& p, const std::string& v) { set_text(p, "--store-credentials", v, of(p).store.credentials); }},
    {shared_option::kFleetKey,
     [](Parsing& p, const std::string& v) { set_text(p, "--fleet-key", v, of(p).store.fleet_key); }},
    {shared_option::kNoStore, [](Parsing& p, const std::string&) { of(p).store.none = true; }},
    {shared_option::kJson, [](Parsing& p, const std::string&) { of(p).json = true; }, 0,
     "one document with every check on stdout"},
    {shared_option::kVerbose, [](Parsing& p, const std::string&) { of(p).verbose = true; }, 0,
     "one line on stderr per HTTPS request, and the\n"
     "steps of the provider's test"},
};

CommandLine parse_check(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kCheck;
  CheckOptions& o = p.cl.check;
  bool help = false;
  if (const std::string why = read_options(args, kCheckOptions, 0, p, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("check");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  if (o.store.url && o.store.none) return bad_usage("--store and --no-store do not go together");
  return p.cl;
}

}  // namespace

const CommandEntry kCheckCommand = {
    "check",
    "qvacme check [--storage DIR | --all ROOT] [--proxy URL] [--json]\n"
    "                    [--store URL [--store-credentials FILE] [--fleet-key FILE] | --no-store]\n",
    "qvacme check tells, one line per check and without ordering, whether the\n"
    "settings of DIR (or of every storage directory below ROOT) would work: the\n"
    "settings file, the storage directory, the trust anchors, the hooks, the\n"
    "authority (directory, terms of service, profiles, the account of\n"
    "account.key), each name's zone and authoritative servers (or the\n"
    "resolvers), a CNAME delegation's target, CAA, and the DNS provider tried\n"
    "end to end as qvacme dns-test does (a test value published, seen at the\n"
    "authoritative servers, removed). Exit 1 on any problem. qvacme renew runs\n"
    "the part without DNS on every run: a certificate that is not due but could\n"
    "not be renewed fails it. With --store URL, or the remembered store (see\n"
    "qvacme store), a line for the store too.\n",
    &kCheckOptions,
    0,
    nullptr,
    parse_check,
};

}  // namespace qvacme

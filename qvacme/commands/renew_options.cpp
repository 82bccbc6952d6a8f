// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme renew.
#include "commands/command_table.h"
#include "shared/proxy_env.h"
#include "shared/text.h"

namespace qvacme {
namespace {

RenewOptions& of(Parsing& p) { return p.cl.renew; }

const std::vector<Option> kRenewOptions = {
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { of(p).storage_dir = v; }},
    {shared_option::kAll, [](Parsing& p, const std::string& v) { of(p).all_root = v; }, 0,
     "every storage directory below ROOT, each in a\n"
     "process of its own; one line per certificate"},
    {{"--jobs", 0, "N", "with --all, N directories at a time (1)", Value::kText},
     [](Parsing& p, const std::string& v) { read_number(p, "--jobs", v, 1, 64, "directories", of(p).jobs); }},
    {{"--days", 0, "N", "due when fewer than N days are left instead", Value::kText},
     [](Parsing& p, const std::string& v) { read_number(p, "--days", v, 1, 3650, "days", p.days); }},
    {{"--force", 0, nullptr,
      "renew now, due or not, also one that backs off\n"
      "after failures or is paused"},
     [](Parsing& p, const std::string&) { of(p).force = true; }},
    {shared_option::kPostHook,
     [](Parsing& p, const std::string& v) {
       if (v.empty()) p.error = "--post-hook wants a value";
       of(p).post_hook = v;
     },
     0,
     "run once at the end when any was renewed, instead\n"
     "of the remembered post hooks"},
    {{"--no-post-hook", 0, nullptr, "run no post hook, nor those of post.d"},
     [](Parsing& p, const std::string&) { of(p).no_post_hook = true; }},
    {{"--metrics-file", 0, "FILE",
      "after the run, replace FILE with the metrics of\n"
      "show --format prometheus, mode 0644, for a\n"
      "textfile collector; not written only warns",
      Value::kFile},
     [](Parsing& p, const std::string& v) {
       if (v.empty()) p.error = "--metrics-file wants a file";
       of(p).metrics_file = v;
     }},
    {shared_option::kProxy,
     [](Parsing& p, const std::string& v) {
       if (const std::string why = proxy_option_problem(v); !why.empty()) p.error = why;
       of(p).proxy = v;
     }},
    {shared_option::kStore, [](Parsing& p, const std::string& v) { set_text(p, "--store", v, of(p).store.url); }, 0,
     "with --all: the certificates below ROOT are\n"
     "shared through the store at URL,\n"
     "etcd://HOST:PORT[,HOST:PORT...]/PREFIX (etcds://\n"
     "for TLS); default: the remembered setting"},
    {shared_option::kStoreCredentials,
     [](Parsing& p, const std::string& v) { set_text(p, "--store-credentials", v, of(p).store.credentials); }},
    {shared_option::kFleetKey,
     [](Parsing& p, const std::string& v) { set_text(p, "--fleet-key", v, of(p).store.fleet_key); }},
    {{"--deploy-only", 0, nullptr, "never order: only deploy what the store holds"},
     [](Parsing& p, const std::string&) { of(p).deploy_only = true; }},
    {shared_option::kNoStore, [](Parsing& p, const std::string&) { of(p).store.none = true; }},
    {shared_option::kVerbose, [](Parsing& p, const std::string&) { of(p).verbose = true; }},
    {shared_option::kQuiet, [](Parsing& p, const std::string&) { of(p).quiet = true; }, 0,
     "no progress, and no line for a certificate that\n"
     "is not due"},
    {shared_option::kJson, [](Parsing& p, const std::string&) { of(p).json = true; }},
};

CommandLine parse_renew(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kRenew;
  RenewOptions& o = p.cl.renew;
  bool help = false;
  if (const std::string why = read_options(args, kRenewOptions, 0, p, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("renew");
  const bool days_given = p.given.count("--days") > 0;
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  if (p.given.count("--jobs") && !o.all_root) return bad_usage("--jobs goes with --all");
  if (days_given && o.force) return bad_usage("--days and --force do not go together");
  if (o.post_hook && o.no_post_hook) return bad_usage("--post-hook and --no-post-hook do not go together");
  if (o.post_hook && !valid_utf8(*o.post_hook)) return bad_usage("--post-hook: not valid UTF-8");
  if (days_given) o.days = p.days;
  if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  if ((o.store.url || o.deploy_only) && !o.all_root) return bad_usage("--store and --deploy-only go with --all");
  if (o.store.url && o.store.none) return bad_usage("--store and --no-store do not go together");
  return p.cl;
}

}  // namespace

const CommandEntry kRenewCommand = {
    "renew",
    "qvacme renew [--storage DIR | --all ROOT [--jobs N]] [--days N | --force]\n"
    "                    [--post-hook CMD | --no-post-hook] [--metrics-file FILE]\n"
    "                    [--proxy URL]\n"
    "       qvacme renew --all ROOT --store URL [--deploy-only] [--store-credentials FILE]\n"
    "                    [--fleet-key FILE]\n",
    "qvacme renew issues the certificate of DIR again, with its remembered\n"
    "settings, when it is due: at a random moment of the renewal window that the\n"
    "authority suggests (asked again once its Retry-After has passed), else when\n"
    "less than a third of its lifetime is left (half, under ten days). A renewal\n"
    "names the certificate it replaces; on failure the old pair stays in place.\n"
    "After each renewal the programs of /etc/qvacme/hooks/deploy.d run, and once\n"
    "at the end those of /etc/qvacme/hooks/post.d, in the order of their names.\n",
    &kRenewOptions,
    0,
    "A renewal that failed is tried again no sooner than 1 minute, then 10\n"
    "minutes, 100 minutes, then a day later (and not before the authority's\n"
    "Retry-After); one whose authorizations failed on 5 runs in a row is paused\n"
    "until --force or a change of its settings.\n"
    "\n"
    "With --store URL (or the remembered setting, see qvacme store) the\n"
    "certificates below ROOT are shared by every host that names the store: each\n"
    "is renewed by one host under a lock in the store, and every host writes the\n"
    "newest pair into its own ROOT/NAME and runs the deploy and post hooks there.\n"
    "\n"
    "A lock on DIR/qvacme.lock keeps two runs, from one machine or several\n"
    "sharing the storage, from working on one certificate: the second skips it.\n",
    parse_renew,
};

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme store: migrate copies certificates between a
// tree of storage directories and a shared store; show prints the
// remembered store setting.
#include "commands/command_table.h"

namespace qvacme {
namespace {

enum : unsigned { kMigrate = 1, kShow = 2 };
const std::vector<Verb> kVerbs = {{"migrate", kMigrate}, {"show", kShow}};

StoreCommandOptions& of(Parsing& p) { return p.cl.store; }

const std::vector<Option> kStoreOptions = {
    {{"--from", 0, "ROOT|URL", "migrate: the tree or the store copied from", Value::kText},
     [](Parsing& p, const std::string& v) { set_text(p, "--from", v, of(p).from); }, kMigrate},
    {{"--to", 0, "URL|ROOT", "migrate: the store or the tree copied into", Value::kText},
     [](Parsing& p, const std::string& v) { set_text(p, "--to", v, of(p).to); }, kMigrate},
    {shared_option::kStoreCredentials,
     [](Parsing& p, const std::string& v) { set_text(p, "--store-credentials", v, of(p).store.credentials); }, kMigrate},
    {shared_option::kFleetKey,
     [](Parsing& p, const std::string& v) { set_text(p, "--fleet-key", v, of(p).store.fleet_key); }, kMigrate},
};

CommandLine parse_store(const std::vector<std::string>& args) {
  std::string verbs;
  for (const Verb& v : kVerbs) verbs += (verbs.empty() ? "" : ", ") + std::string(v.name);
  if (args.empty()) return bad_usage("store: a verb is required (" + verbs + ")");
  if (args[0] == "-h" || args[0] == "--help") return help_requested("store");
  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs)
    if (args[0] == v.name) verb = &v;
  if (!verb) return bad_usage("store: unknown verb \"" + args[0] + "\" (" + verbs + ")");
  Parsing p;
  p.cl.kind = CommandLine::Kind::kStore;
  StoreCommandOptions& o = p.cl.store;
  o.verb = verb->name;
  bool help = false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const std::string why = read_options(rest, kStoreOptions, verb->form, p, help); !why.empty())
    return bad_usage(why);
  if (help) return help_requested("store");
  if (o.verb == "migrate") {
    if (!o.from || !o.to) return bad_usage("store migrate: --from and --to are required");
    if (is_store_url(*o.from) == is_store_url(*o.to))
      return bad_usage("store migrate: one of --from and --to is a directory, the other an etcd:// URL");
    o.store.url = is_store_url(*o.from) ? o.from : o.to;
    if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  }
  return p.cl;
}

}  // namespace

const CommandEntry kStoreCommand = {
    "store",
    "qvacme store migrate --from ROOT|URL --to URL|ROOT [--store-credentials FILE]\n"
    "                    [--fleet-key FILE]\n"
    "       qvacme store show\n",
    "qvacme store works on the store that a fleet of hosts shares:\n"
    "  migrate                    copies the certificates of the storage\n"
    "                             directories below ROOT into the store at URL\n"
    "                             (their settings, pairs, account keys, renewal\n"
    "                             records and events), or those of a store into\n"
    "                             ROOT/NAME, leaving what the other side already\n"
    "                             holds alone; run again, it copies nothing\n"
    "  show                       prints the remembered setting, read from the\n"
    "                             file store in qvacme's settings directory\n"
    "                             (lines store=URL, store-credentials=FILE,\n"
    "                             fleet-key=FILE), which renew --all then uses\n"
    "                             as if given\n",
    &kStoreOptions,
    0,
    nullptr,
    parse_store,
    nullptr,
    &kVerbs,
};

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme account: the verbs that work on the account
// of one storage directory, and migrate, which works on many.
#include "commands/command_table.h"
#include "shared/text.h"

namespace qvacme {
namespace {

// The verbs, as the forms of the table. migrate works on many directories
// and is read on its own.
enum : unsigned { kShow = 1, kUpdate = 2, kKeyRollover = 4, kDeactivate = 8, kMigrate = 16 };
constexpr unsigned kOneDirectory = kShow | kUpdate | kKeyRollover | kDeactivate;
const std::vector<Verb> kVerbs = {
    {"show", kShow}, {"update", kUpdate}, {"key-rollover", kKeyRollover}, {"deactivate", kDeactivate}, {"migrate", kMigrate}};

const std::vector<Option> kAccountOptions = {
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { p.cl.account.storage_dir = v; }, kOneDirectory},
    // migrate's: one storage directory or every one below ROOT.
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { p.cl.migrate.storage_dir = v; }, kMigrate},
    {shared_option::kAll, [](Parsing& p, const std::string& v) { p.cl.migrate.all_root = v; }, kMigrate,
     "migrate: every storage directory below ROOT"},
    {{"--email", 0, "E",
      "update: the new contact; repeat for more, \"\" alone\n"
      "removes them",
      Value::kText},
     [](Parsing& p, const std::string& v) { p.cl.account.emails.push_back(v); }, kUpdate},
    {{"--yes", 0, nullptr, "deactivate: confirmed"}, [](Parsing& p, const std::string&) { p.cl.account.yes = true; },
     kDeactivate},
    {{"--account-dir", 0, "STORE", "migrate: the account store (default: accounts\nbeside each DIR)", Value::kDirectory},
     [](Parsing& p, const std::string& v) {
       if (v.empty()) p.error = "--account-dir wants a directory";
       p.cl.migrate.account_dir = v;
     },
     kMigrate},
    {shared_option::kJson, [](Parsing& p, const std::string&) { p.cl.account.json = true; }, kOneDirectory},
};

// account migrate works on many directories; the other verbs on one.
CommandLine parse_migrate(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kAccountMigrate;
  MigrateOptions& o = p.cl.migrate;
  bool help = false;
  if (const std::string why = read_options(args, kAccountOptions, kMigrate, p, help); !why.empty())
    return bad_usage(why);
  if (help) return help_requested("account");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  if (o.account_dir && needs_json_escape(*o.account_dir)) return bad_usage(std::string("--account-dir: ") + kLiteralOnly);
  return p.cl;
}

CommandLine parse_account(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "migrate") return parse_migrate(std::vector<std::string>(args.begin() + 1, args.end()));
  std::string verbs;
  for (const Verb& v : kVerbs) verbs += (verbs.empty() ? "" : ", ") + std::string(v.name);
  if (args.empty()) return bad_usage("qvacme account wants one of " + verbs);
  if (args[0] == "-h" || args[0] == "--help") return help_requested("account");
  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs)
    if (args[0] == v.name) verb = &v;
  if (!verb) return bad_usage("qvacme account wants one of " + verbs + ", not \"" + args[0] + "\"");
  Parsing p;
  p.cl.kind = CommandLine::Kind::kAccount;
  AccountOptions& o = p.cl.account;
  o.verb = verb->name;
  bool help = false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const std::string why = read_options(rest, kAccountOptions, verb->form, p, help); !why.empty())
    return bad_usage(why);
  if (help) return help_requested("account");
  std::optional<std::string> storage = o.storage_dir;
  if (const std::string why = one_place(storage, std::nullopt); !why.empty()) return bad_usage(why);
  if (o.verb == "update") {
    if (!p.given.count("--email")) return bad_usage("account update wants --email E (--email \"\" removes the contacts)");
    const bool removal = o.emails.size() == 1 && o.emails[0].empty();
    for (const auto& e : o.emails) {
      if (removal) break;
      if (e.empty()) return bad_usage("--email \"\" removes the contacts, and goes alone");
      if (!valid_utf8(e) || e.find_first_of(" ,<>\"\\") != std::string::npos || e.find('@') == std::string::npos)
        return bad_usage("--email wants an address such as ops@example.org, not " + shown_name(e));
    }
    if (removal) o.emails.clear();
  }
  return p.cl;
}

}  // namespace

const CommandEntry kAccountCommand = {
    "account",
    "qvacme account show|update --email E|key-rollover|deactivate --yes\n"
    "                      [--storage DIR] [--json]\n"
    "       qvacme account migrate [--storage DIR | --all ROOT] [--account-dir STORE]\n",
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
    "                             DIR/account.key.migrated-TIME\n",
    &kAccountOptions,
    0,
    "When qvacme issue or renew orders for an account of the directory's own\n"
    "and the remembered --email is not among its contacts, they are set to it.\n",
    parse_account,
    nullptr,
    &kVerbs,
};

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme revoke and qvacme retire.
#include "commands/command_table.h"

namespace qvacme {
namespace {

// The names of the reasons, as --reason's message and completion list them.
std::string reason_names(const char* between) {
  std::string names;
  for (const RevocationReason* r = kRevocationReasons; r->name; ++r) names += (names.empty() ? "" : between) + std::string(r->name);
  return names;
}

const std::vector<Option> kRevokeOptions = {
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { p.cl.revoke.storage_dir = v; }},
    {{"--reason", 0, "REASON",
      "unspecified (the default), keyCompromise,\n"
      "affiliationChanged, superseded or\n"
      "cessationOfOperation",
      Value::kWords, "unspecified keyCompromise affiliationChanged superseded cessationOfOperation"},
     [](Parsing& p, const std::string& v) { p.cl.revoke.reason = v; }},
};

CommandLine parse_revoke(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kRevoke;
  RevokeOptions& o = p.cl.revoke;
  bool help = false;
  if (const std::string why = read_options(args, kRevokeOptions, 0, p, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("revoke");
  std::optional<std::string> storage = o.storage_dir;
  if (const std::string why = one_place(storage, std::nullopt); !why.empty()) return bad_usage(why);
  o.reason_code = revocation_reason_code(o.reason);
  if (o.reason_code < 0) return bad_usage("--reason wants one of " + reason_names(", ") + ", not \"" + o.reason + "\"");
  return p.cl;
}

const std::vector<Option> kRetireOptions = {
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { p.cl.retire.storage_dir = v; }},
};

CommandLine parse_retire(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kRetire;
  bool help = false;
  if (const std::string why = read_options(args, kRetireOptions, 0, p, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("retire");
  std::optional<std::string> storage = p.cl.retire.storage_dir;
  if (const std::string why = one_place(storage, std::nullopt); !why.empty()) return bad_usage(why);
  return p.cl;
}

}  // namespace

const CommandEntry kRevokeCommand = {
    "revoke",
    "qvacme revoke [--storage DIR] [--reason REASON]\n",
    "qvacme revoke revokes the certificate of DIR, signed by the account key\n"
    "(by the certificate's own key when DIR has no account.key). qvacme renew\n"
    "then replaces the certificate; after keyCompromise with a new key,\n"
    "--reuse-key or not.\n",
    &kRevokeOptions,
    0,
    nullptr,
    parse_revoke,
};

const CommandEntry kRetireCommand = {
    "retire",
    "qvacme retire [--storage DIR]\n",
    "qvacme retire stops renewing the certificate of DIR: its qvacme.json is\n"
    "renamed qvacme.json.retired-TIME, so renew, renew --all, show --all and\n"
    "check --all pass DIR over. Nothing is deleted and nothing is sent to the\n"
    "authority: the certificate, its key and the account stay in place until\n"
    "you remove them; renaming the file back renews DIR again.\n",
    &kRetireOptions,
    0,
    nullptr,
    parse_retire,
};

}  // namespace qvacme

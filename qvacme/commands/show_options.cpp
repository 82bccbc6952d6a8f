// SPDX-License-Identifier: Apache-2.0
// The command line of qvacme show.
#include <algorithm>
#include <iterator>
#include <utility>

#include "commands/command_table.h"

namespace qvacme {
namespace {

ShowOptions& of(Parsing& p) { return p.cl.show; }

const std::vector<Option> kShowOptions = {
    {shared_option::kStorage, [](Parsing& p, const std::string& v) { of(p).storage_dir = v; }},
    {shared_option::kAll, [](Parsing& p, const std::string& v) { of(p).all_root = v; }},
    {{"--format", 0, "FORMAT",
      "text (the default), json for machines, or\n"
      "prometheus: the metrics in the Prometheus text\n"
      "format",
      Value::kWords, "text json prometheus"},
     [](Parsing& p, const std::string& v) { p.format = v; }},
    {shared_option::kJson, [](Parsing& p, const std::string&) { p.json = true; }, 0, "the same as --format json"},
    {shared_option::kStore, [](Parsing& p, const std::string& v) { set_text(p, "--store", v, of(p).store.url); }, 0,
     "instead of directories, the certificates of the\n"
     "store a fleet of hosts shares: each one's newest\n"
     "pair and when it ends"},
    {shared_option::kStoreCredentials,
     [](Parsing& p, const std::string& v) { set_text(p, "--store-credentials", v, of(p).store.credentials); }},
    {shared_option::kFleetKey,
     [](Parsing& p, const std::string& v) { set_text(p, "--fleet-key", v, of(p).store.fleet_key); }},
};

CommandLine parse_show(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kShow;
  ShowOptions& o = p.cl.show;
  bool help = false;
  if (const std::string why = read_options(args, kShowOptions, 0, p, help); !why.empty()) return bad_usage(why);
  if (help) return help_requested("show");
  if (const std::string why = store_problem(o.store); !why.empty()) return bad_usage(why);
  if (o.store.url && (o.storage_dir || o.all_root))
    return bad_usage(std::string("--store and ") + (o.storage_dir ? "--storage" : "--all") + " do not go together");
  if (const std::string why = one_place(o.storage_dir, o.all_root); !why.empty()) return bad_usage(why);
  constexpr std::pair<const char*, ShowFormat> kFormats[] = {
      {"text", ShowFormat::kText}, {"json", ShowFormat::kJson}, {"prometheus", ShowFormat::kPrometheus}};
  if (p.json) o.format = ShowFormat::kJson;
  if (p.format) {
    const auto* f = std::find_if(std::begin(kFormats), std::end(kFormats),
                                 [&](const auto& known) { return *p.format == known.first; });
    if (f == std::end(kFormats)) return bad_usage("--format wants text, json or prometheus, not " + shown_name(*p.format));
    if (p.json && f->second != ShowFormat::kJson)
      return bad_usage("--json and --format " + *p.format + " do not go together");
    o.format = f->second;
  }
  if (o.store.url && o.format == ShowFormat::kPrometheus)
    return bad_usage("--store and --format prometheus do not go together");
  return p.cl;
}

}  // namespace

const CommandEntry kShowCommand = {
    "show",
    "qvacme show [--storage DIR | --all ROOT]\n"
    "                    [--format text|json|prometheus | --json]\n"
    "       qvacme show --store URL [--store-credentials FILE] [--fleet-key FILE]\n"
    "                    [--format text|json | --json]\n",
    "qvacme show prints the names, issuer, validity, renewal window and last\n"
    "renewal of DIR, or of every storage directory below ROOT, without any\n"
    "request to the authority. With --store URL, each certificate of the\n"
    "store a fleet shares, its newest pair and when that ends.\n",
    &kShowOptions,
    0,
    nullptr,
    parse_show,
};

}  // namespace qvacme

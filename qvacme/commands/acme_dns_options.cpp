// SPDX-License-Identifier: Apache-2.0
// The command lines of qvacme acme-dns register and qvacme dns-providers.
#include "commands/command_table.h"

namespace qvacme {
namespace {

AcmeDnsRegisterOptions& of(Parsing& p) { return p.cl.acme_dns; }

const std::vector<Option> kAcmeDnsOptions = {
    {{"--api-url", 0, "URL", "the acme-dns server's http(s):// address (required)", Value::kText},
     [](Parsing& p, const std::string& v) { of(p).api_url = v; }},
    {{"--credentials", 0, "FILE", "the credentials file made (required)", Value::kFile},
     [](Parsing& p, const std::string& v) { of(p).credentials = v; }},
    {shared_option::kDomain, [](Parsing& p, const std::string& v) { of(p).names.push_back(v); }, 0,
     "a name whose CNAME record is printed; repeat for\n"
     "more"},
    {{"--allow-from", 0, "CIDR", "a network that may update the account; repeat\nfor more", Value::kText},
     [](Parsing& p, const std::string& v) { of(p).allow_from.push_back(v); }},
    {shared_option::kCaFile, [](Parsing& p, const std::string& v) { of(p).ca_file = v; }, 0,
     "PEM file of the roots the server's HTTPS\n"
     "certificate must chain to; stored in FILE as\n"
     "DNS_CA_FILE"},
};

CommandLine parse_acme_dns(const std::vector<std::string>& args) {
  Parsing p;
  p.cl.kind = CommandLine::Kind::kAcmeDnsRegister;
  AcmeDnsRegisterOptions& o = p.cl.acme_dns;
  if (args.empty() || (args[0] != "register" && args[0] != "-h" && args[0] != "--help"))
    return bad_usage("acme-dns wants the subcommand register");
  bool help = false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const std::string why = read_options(rest, kAcmeDnsOptions, 0, p, help); !why.empty()) return bad_usage(why);
  if (help || args[0] != "register") return help_requested("acme-dns");
  if (o.api_url.rfind("https://", 0) != 0 && o.api_url.rfind("http://", 0) != 0)
    return bad_usage("acme-dns register: --api-url wants the server's http(s):// address");
  if (o.credentials.empty()) return bad_usage("acme-dns register: --credentials FILE is required");
  return p.cl;
}

const std::vector<Option> kNoOptions;
const std::vector<Verb> kAcmeDnsVerbs = {{"register", 0}};

CommandLine parse_dns_providers(const std::vector<std::string>& args) {
  if (!args.empty())
    return args[0] == "-h" || args[0] == "--help" ? help_requested("dns-providers")
                                                  : bad_usage("dns-providers takes no arguments");
  CommandLine cl;
  cl.kind = CommandLine::Kind::kDnsProviders;
  return cl;
}

}  // namespace

const CommandEntry kAcmeDnsCommand = {
    "acme-dns",
    "qvacme acme-dns register --api-url URL --credentials FILE [-d NAME...]\n"
    "                    [--allow-from CIDR...] [--ca-file F]\n",
    "qvacme acme-dns register makes an account at the acme-dns server at URL,\n"
    "stores it in FILE (created, mode 0600) for --dns acme-dns --dns-credentials\n"
    "FILE, and prints the CNAME record to set for each NAME.\n",
    &kAcmeDnsOptions,
    0,
    nullptr,
    parse_acme_dns,
    nullptr,
    &kAcmeDnsVerbs,
};

const CommandEntry kDnsProvidersCommand = {
    "dns-providers",
    "qvacme dns-providers\n",
    "qvacme dns-providers lists the built-in DNS providers and the credentials\n"
    "each one reads from --dns-credentials FILE.\n",
    &kNoOptions,
    0,
    nullptr,
    parse_dns_providers,
};

}  // namespace qvacme

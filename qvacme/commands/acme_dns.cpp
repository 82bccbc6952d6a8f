// SPDX-License-Identifier: Apache-2.0
#include "commands/acme_dns.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "dns/providers/acme_dns.h"
#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {

int run_acme_dns_register(const AcmeDnsRegisterOptions& o) {
  const std::string path = absolute_path(o.credentials);
  // Before registering, so a name taken does not cost an account; write_new
  // below still never replaces a file that appears meanwhile.
  struct stat st;
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (exists || errno != ENOENT) {
    std::fprintf(stderr, "qvacme: acme-dns register: %s: %s; give a new file to --credentials\n",
                 printable(path).c_str(), exists ? "exists already" : std::strerror(errno));
    return 1;
  }
  ProviderLimits limits;
  if (o.ca_file) limits.ca_file = absolute_path(*o.ca_file);
  if (limits.ca_file)
    if (const std::string why = untrusted_path(*limits.ca_file, PathUse::kFile); !why.empty()) {
      std::fprintf(stderr, "qvacme: acme-dns register: --ca-file %s\n", printable(why).c_str());
      return 1;
    }
  AcmeDnsAccount account;
  std::string why;
  if (!acme_dns_register(o.api_url, o.allow_from, limits, account, why)) {
    std::fprintf(stderr, "qvacme: %s\n", why.c_str());
    return 1;
  }
  std::string text = acme_dns_credentials_text(o.api_url, account);
  if (limits.ca_file) text += "DNS_CA_FILE=" + *limits.ca_file + "\n";
  why = write_new(path, text);
  wipe_text(text);
  if (!why.empty()) {
    std::fprintf(stderr, "qvacme: acme-dns register: the account %s was made but not stored: %s\n",
                 account.username.c_str(), why.c_str());
    return 1;
  }
  std::printf("acme-dns account %s stored in %s\n", account.username.c_str(), printable(path).c_str());
  std::printf("set this CNAME record for each name, then issue with --dns acme-dns --dns-credentials %s:\n",
              printable(path).c_str());
  std::set<std::string> printed;  // a name and its wildcard share the record
  for (std::string name : o.names) {
    if (name.rfind("*.", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (!printed.insert(name).second) continue;
    std::printf("_acme-challenge.%s. CNAME %s.\n", printable(name).c_str(), account.fulldomain.c_str());
  }
  if (o.names.empty()) std::printf("_acme-challenge.NAME. CNAME %s.\n", account.fulldomain.c_str());
  return 0;
}

}  // namespace qvacme

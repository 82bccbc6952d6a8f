// SPDX-License-Identifier: Apache-2.0
#include "commands/dns_providers.h"

#include <algorithm>
#include <cstdio>

#include "dns/providers/provider.h"

namespace qvacme {

std::string dns_providers_text() {
  std::string out;
  for (const ProviderInfo* p : all_providers()) {
    out += std::string(p->name) + "\n    " + p->summary + "\n";
    for (const CredentialSpec& c : p->credentials) {
      std::string line = "    " + std::string(c.name);
      line.resize(std::max<size_t>(line.size() + 1, 32), ' ');
      out += line + (c.required ? "required: " : "optional: ") + c.description + "\n";
    }
    if (p->more_text) out += p->more_text();
  }
  out +=
      "\nCredentials are NAME=VALUE lines in the file of --dns-credentials FILE, a\n"
      "regular file of yours that group and others can neither read nor write.\n"
      "NAME_FILE=PATH gives NAME the text of the file at PATH (the same rules).\n"
      "Under systemd, a name the file does not give is read from\n"
      "$CREDENTIALS_DIRECTORY/NAME (LoadCredential=). A name the provider does\n"
      "not read is refused. qvacme dns-test tries a provider without ordering.\n"
      "Every provider also reads DNS_CA_FILE, a PEM file of roots its HTTPS API\n"
      "must chain to (default: the system's). A value whose name ends in _TOKEN,\n"
      "_PASSWORD, _SECRET, _API_KEY or _SECRET_ACCESS_KEY is a secret: it is written\n"
      "<NAME> in every message, event and record.\n";
  return out;
}

int run_dns_providers() {
  std::fputs(dns_providers_text().c_str(), stdout);
  return 0;
}

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// The acme-dns provider's account: registered once (qvacme acme-dns
// register), then kept in a credentials file the provider reads.
#pragma once

#include <string>
#include <vector>

#include "dns/providers/provider.h"

namespace qvacme {

struct AcmeDnsAccount {
  std::string username, password, subdomain, fulldomain;
  ~AcmeDnsAccount() { wipe_text(password); }
};

// POST base_url/register (allow_from: the networks that may update, as
// CIDR; empty: any). False with why (one line, never the password).
bool acme_dns_register(const std::string& base_url, const std::vector<std::string>& allow_from,
                       const ProviderLimits& limits, AcmeDnsAccount& account, std::string& why);

// The account as a credentials file: ACMEDNS_BASE_URL, ACMEDNS_USERNAME,
// ACMEDNS_PASSWORD, ACMEDNS_SUBDOMAIN and ACMEDNS_FULLDOMAIN lines.
std::string acme_dns_credentials_text(const std::string& base_url, const AcmeDnsAccount& account);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme acme-dns register: an account at an acme-dns server, kept in a
// credentials file for --dns acme-dns, and the CNAME records to set.
#pragma once

#include "shared/options.h"

namespace qvacme {

// Returns the exit status: 0 when the account was made and stored, 1 when
// not (one line on stderr says why).
int run_acme_dns_register(const AcmeDnsRegisterOptions& options);

}  // namespace qvacme

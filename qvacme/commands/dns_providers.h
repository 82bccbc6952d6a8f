// SPDX-License-Identifier: Apache-2.0
// qvacme dns-providers: the built-in DNS providers and what each needs.
#pragma once

#include <string>

namespace qvacme {

// The listing: per provider its name and summary, then one line per
// credential ("required" or "optional", and what it is).
std::string dns_providers_text();

// Prints the listing on stdout; returns 0.
int run_dns_providers();

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// One provider per zone: a certificate whose names live in zones at
// different providers, or under different credentials of one provider,
// publishes each record through the provider of its zone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/providers/provider.h"

namespace qvacme {

struct ZonedProvider {
  std::string zone;  // lower case, without the final dot
  std::string name;  // the provider's, for describe()
  std::unique_ptr<DnsProvider> provider;
};

// A provider that hands each call to the provider of the longest of zones
// that holds the record's name (the name itself or a name below it), else
// to fallback; a name that neither takes fails at present() in one line,
// with nothing to clean up. fallback may be null.
std::unique_ptr<DnsProvider> zone_router(std::vector<ZonedProvider> zones, std::unique_ptr<DnsProvider> fallback);

}  // namespace qvacme

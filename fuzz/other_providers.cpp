// SPDX-License-Identifier: Apache-2.0
// The providers whose answers no fuzz target reads, named only: the list of
// providers knows them, and their own files would bring in the libraries
// they talk through.
#include "dns/providers/provider.h"

namespace qvacme {

const ProviderInfo& exec_provider() {
  static const ProviderInfo info{"exec", "", {}, nullptr, nullptr};
  return info;
}

const ProviderInfo& rfc2136_provider() {
  static const ProviderInfo info{"rfc2136", "", {}, nullptr, nullptr};
  return info;
}

const ProviderInfo& route53_provider() {
  static const ProviderInfo info{"route53", "", {}, nullptr, nullptr};
  return info;
}

}  // namespace qvacme

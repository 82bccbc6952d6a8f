// SPDX-License-Identifier: Apache-2.0
// qvacme dns-test: the DNS provider of the command line tried end to end
// without ordering, as the last check of qvacme check.
#pragma once

#include "shared/options.h"

namespace qvacme {

// check_dns_provider alone for the provider and the -d names of options,
// printed as qvacme check prints. 0, or 1 on a problem.
int run_dns_test(const IssueOptions& options);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme retire: one storage directory no longer renewed. Its files stay
// where they are; only its qvacme.json is put aside under another name, so
// renew, renew --all, show --all and check --all pass it over.
#pragma once

#include "shared/options.h"

namespace qvacme {

// Returns the exit status: 0 retired (what was done on stdout); 1 nothing
// changed (why on stderr).
int run_retire(const RetireOptions& options);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme account: the account of a storage directory's account key, read,
// changed, given a new key or deactivated at its authority.
#pragma once

#include "shared/options.h"

namespace qvacme {

// Runs options.verb. Returns the exit status: 0 done; 1 failed (the reason
// on stderr); 2 deactivate without --yes, after saying what it would do.
int run_account(const AccountOptions& options);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme account migrate: storage directories that hold an account key of
// their own are moved onto the shared account of the account store.
#pragma once

#include "shared/options.h"

namespace qvacme {

// For each storage directory (--storage DIR, or every one below --all
// ROOT) with its own account.key: qvacme.json names the store, and the key
// becomes the shared one of its authority and contact when there is none
// yet, else it is kept as DIR/account.key.migrated-TIME. One line per
// directory; exit 0, or 1 when any could not be moved.
int run_account_migrate(const MigrateOptions& options);

}  // namespace qvacme

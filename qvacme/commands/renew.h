// SPDX-License-Identifier: Apache-2.0
// qvacme renew: the certificate of one storage directory issued again with
// its remembered settings when it is due, or every storage directory below
// a root, each in a process of its own.
#pragma once

#include "shared/options.h"

namespace qvacme {

// Returns the exit status: 0 when every certificate was renewed, not due or
// skipped (another run holds its lock), 1 when any renewal or deploy hook
// failed or a run was stopped by a signal.
int run_renew(const RenewOptions& options);

}  // namespace qvacme

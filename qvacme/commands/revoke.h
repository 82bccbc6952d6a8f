// SPDX-License-Identifier: Apache-2.0
// qvacme revoke: the certificate of one storage directory revoked at its
// authority, and the revocation kept in DIR/renewal.json for renew and show.
#pragma once

#include "shared/options.h"

namespace qvacme {

// Returns the exit status: 0 revoked and recorded; 1 not revoked, or
// revoked but not recorded (the reason on stderr).
int run_revoke(const RevokeOptions& options);

}  // namespace qvacme

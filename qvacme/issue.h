// One issuance from the command line to the stored certificate.
#pragma once

#include "options.h"

namespace qvacme {

// Orders, publishes each record through the hook, waits until the records
// are visible, validates, cleans up, finalizes and checks the stored files.
// Returns the exit status: 0 issued and stored, 1 failed, stopped by a
// signal or not stored (the reason printed on stderr).
int run_issue(const IssueOptions& options);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme check: whether the settings of one storage directory, or of every
// one below a root, would work, told one line per check without ordering;
// and qvacme issue --dry-run, the same for the settings on its command line.
#pragma once

#include "setup/checks.h"
#include "shared/options.h"

namespace qvacme {

// Returns the exit status: 0 when no check found a problem, else 1.
int run_check(const CheckOptions& options);

// issue --dry-run: the checks of the issue options. 0 or 1 as run_check.
int run_issue_dry_run(const IssueOptions& options);

// One "dns provider" line: the provider of settings made from its
// credentials, then tried end to end (try_provider) at the challenge
// records of settings.domains; progress on stderr with settings.verbose.
void check_dns_provider(const IssueOptions& settings, CheckList& out);

// checks as qvacme check prints those of one storage directory, each line
// and the count after label ("LABEL: ok      CHECK: DETAIL"), or as its
// JSON document with --json. 0, or 1 on a problem.
int print_checks(const std::string& label, const CheckList& checks, bool json);

}  // namespace qvacme

// qvacme check: whether the settings of one storage directory, or of every
// one below a root, would work, told one line per check without ordering;
// and qvacme issue --dry-run, the same for the settings on its command line.
#pragma once

#include "shared/checks.h"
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

// qvacme dns-test: check_dns_provider alone, for the --dns provider and
// the -d names of options. 0, or 1 on a problem.
int run_dns_test(const IssueOptions& options);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
#include "commands/dns_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include "commands/check.h"
#include "commands/issue.h"
#include "quivarel-acme.h"
#include "shared/stop.h"

namespace qvacme {

int run_dns_test(const IssueOptions& given) {
  IssueOptions options = given;
  // The record locks of root's renewals of these names, where they are kept.
  struct stat st {};
  if (!options.storage_dir && geteuid() == 0 && stat(kPackagedStorageRoot, &st) == 0)
    options.storage_dir = packaged_storage_of(options.domains);
  options.verbose = !options.quiet;
  const StopSignals signals(acme_cancel);
  CheckList checks;
  check_dns_provider(options, checks);
  return print_checks("dns-test", checks, options.json);
}

}  // namespace qvacme

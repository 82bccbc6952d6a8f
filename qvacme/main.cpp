// SPDX-License-Identifier: Apache-2.0
// qvacme: obtains and renews certificates through quivarel-acme.so with a DNS hook.
#include <fcntl.h>
#include <mbedtls/version.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands/account.h"
#include "commands/account_migrate.h"
#include "commands/acme_dns.h"
#include "commands/check.h"
#include "commands/command_table.h"
#include "commands/dns_providers.h"
#include "commands/dns_test.h"
#include "commands/issue.h"
#include "shared/options.h"
#include "quivarel-acme.h"
#include "commands/fleet.h"
#include "commands/renew.h"
#include "commands/retire.h"
#include "commands/revoke.h"
#include "commands/show.h"
#include "dns/dns_client.h"
#include "shared/progress.h"
#include "shared/proxy_env.h"
#include "shared/stop.h"

namespace {

// A closed standard stream would be taken over by the next file or socket
// opened, so progress could land in a TLS connection and a hook's output in
// the --json document. /dev/null stands in for each one that is closed.
void fill_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// A run that failed because a stop signal N came exits 128+N, as a shell
// reports a command that signal ended.
int stopped_or(int status) { return status != 0 && qvacme::stop_signal() ? 128 + qvacme::stop_signal() : status; }

// qvacme's own version first, alone on its line, then what it runs on.
void print_versions() {
  char mbedtls[18] = MBEDTLS_VERSION_STRING;
#if defined(MBEDTLS_VERSION_C)
  mbedtls_version_get_string(mbedtls);  // the library loaded, not the headers
#endif
  std::printf("qvacme %s\nquivarel-acme %s\nMbed TLS %s\nc-ares %s\n", acme_version(), acme_version(), mbedtls,
              qvacme::cares_version().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_streams();
  try {
    const qvacme::CommandLine cl =
        qvacme::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    // --proxy stands in for HTTPS_PROXY for this run and what it starts.
    qvacme::use_proxy_option(cl.kind == qvacme::CommandLine::Kind::kRenew   ? cl.renew.proxy
                             : cl.kind == qvacme::CommandLine::Kind::kCheck ? cl.check.proxy
                                                                            : cl.issue.proxy);
    switch (cl.kind) {
      case qvacme::CommandLine::Kind::kHelp:
        std::fputs(qvacme::usage_text(cl.help_for ? cl.help_for : "").c_str(), stdout);
        return 0;
      case qvacme::CommandLine::Kind::kVersion: print_versions(); return 0;
      case qvacme::CommandLine::Kind::kBadUsage:
        qvacme::error_line("%s", cl.error.c_str());
        qvacme::emit_line(qvacme::Priority::kError, "Run 'qvacme --help' for usage.");
        return 2;
      case qvacme::CommandLine::Kind::kIssue:
        return stopped_or(cl.issue.dry_run ? qvacme::run_issue_dry_run(cl.issue) : qvacme::run_issue(cl.issue));
      case qvacme::CommandLine::Kind::kRenew: {
        qvacme::RenewOptions renew = cl.renew;
        int status = 0;
        if (qvacme::renews_with_store(renew, status))
          return status != 0 ? status : stopped_or(qvacme::run_fleet_renew(renew));
        return stopped_or(qvacme::run_renew(renew));
      }
      case qvacme::CommandLine::Kind::kStore: return qvacme::run_store(cl.store);
      case qvacme::CommandLine::Kind::kShow: return qvacme::run_show(cl.show);
      case qvacme::CommandLine::Kind::kCheck: return qvacme::run_check(cl.check);
      case qvacme::CommandLine::Kind::kPersist: return qvacme::run_persist(cl.issue);
      case qvacme::CommandLine::Kind::kRevoke: return qvacme::run_revoke(cl.revoke);
      case qvacme::CommandLine::Kind::kRetire: return qvacme::run_retire(cl.retire);
      case qvacme::CommandLine::Kind::kAccount: return qvacme::run_account(cl.account);
      case qvacme::CommandLine::Kind::kAccountMigrate: return qvacme::run_account_migrate(cl.migrate);
      case qvacme::CommandLine::Kind::kDnsProviders: return qvacme::run_dns_providers();
      case qvacme::CommandLine::Kind::kDnsTest: return stopped_or(qvacme::run_dns_test(cl.issue));
      case qvacme::CommandLine::Kind::kAcmeDnsRegister: return qvacme::run_acme_dns_register(cl.acme_dns);
    }
  } catch (const std::exception& e) {
    qvacme::error_line("%s", e.what());
  }
  return 1;
}

// qvacme: obtains a certificate through quivarel-acme.so with a DNS hook.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "issue.h"
#include "options.h"
#include "quivarel-acme.h"

int main(int argc, char** argv) {
  try {
    const qvacme::CommandLine cl =
        qvacme::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (cl.kind) {
      case qvacme::CommandLine::Kind::kHelp: std::fputs(qvacme::usage_text(), stdout); return 0;
      case qvacme::CommandLine::Kind::kVersion: std::printf("qvacme %s\n", acme_version()); return 0;
      case qvacme::CommandLine::Kind::kBadUsage:
        std::fprintf(stderr, "qvacme: %s\nRun 'qvacme --help' for usage.\n", cl.error.c_str());
        return 2;
      case qvacme::CommandLine::Kind::kIssue: return qvacme::run_issue(cl.issue);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvacme: %s\n", e.what());
  }
  return 1;
}

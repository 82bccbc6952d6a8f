// SPDX-License-Identifier: Apache-2.0
// A provider tried end to end without ordering anything: a random value
// published at the challenge record of each name, looked for at the zone's
// authoritative servers, and removed again. What qvacme check, issue
// --dry-run and qvacme dns-test do to prove the credentials long before a
// renewal needs them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dns/propagation.h"
#include "dns/providers/provider.h"

namespace qvacme {

struct TrialSettings {
  PropagationSettings propagation;
  int wait_seconds = 120;     // for the value to be live and seen (--propagation-timeout)
  int interval_seconds = 5;   // between two looks (--propagation-interval)
  int call_seconds = 120;     // one present or cleanup, and the wait for its record lock
  std::string lock_dir;       // the record locks that issue and renew take too
};

struct TrialResult {
  bool ok = false;
  std::string detail;  // one line: what was done and seen, or why it failed
};

// For each of names (certificate names, "*." dropped, each record once):
// its record located (CNAMEs followed as settings say), a value
// "qvacme-check-" and 32 random hex digits presented under the record's
// lock, then, once the provider says it is live, looked for at every
// authoritative server (kAuthoritative only) until wait_seconds; every
// value presented is cleaned up, also after a failure or a stop signal.
// note gets progress lines.
TrialResult try_provider(DnsProvider& provider, const std::vector<std::string>& names, const TrialSettings& settings,
                         const std::function<void(const std::string&)>& note);

}  // namespace qvacme

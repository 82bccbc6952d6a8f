// SPDX-License-Identifier: Apache-2.0
#include "commands/revoke.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "commands/issue.h"
#include "quivarel-acme.h"
#include "setup/acme_json.h"
#include "shared/json.h"
#include "shared/stop.h"
#include "shared/progress.h"
#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/files.h"
#include "storage/lock.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "storage/stored.h"

namespace qvacme {

int run_revoke(const RevokeOptions& o) {
  const std::string& dir = o.storage_dir;
  if (const std::string why = untrusted_directory(dir); !why.empty()) return command_failed(why);
  std::string why;
  std::optional<IssueOptions> settings = read_settings(dir, why);
  if (!settings) return command_failed(why);
  // A renewal at work would replace the pair while it is revoked.
  StorageLock lock;
  if (const std::string why = lock.hold(dir); !why.empty()) return command_failed(why);
  const auto current = read_stored_certificate(dir, why);
  if (!current) return command_failed(why);
  // The record names the certificate by this identifier.
  if (current->identifier.empty())
    return command_failed(dir + "/certificate.pem has no authority key identifier, so its revocation could not be kept; "
                  "nothing was sent");
  RenewalState state;
  bool refused = false;
  if (auto kept = read_renewal_state(dir, why, &refused))
    state = *kept;
  else if (refused)
    return command_failed(why);  // replacing it would hide what was done to it
  else
    std::fprintf(stderr, "qvacme: warning: %s; starting a new one\n", printable(why).c_str());

  // Without an account key the certificate's own key signs; the key that
  // acme_init makes meanwhile is no account and goes again.
  const std::string account_key = account_key_of(*settings);
  struct stat st {};
  const bool account_key_stored = stat(account_key.c_str(), &st) == 0;
  const StopSignals signals(acme_cancel);
  if (init_library(*settings) != 0) return command_failed(acme_last_error());
  int revoked = -1;
  if (account_key_stored) {
    revoked = acme_revoke(current->leaf_pem.c_str(), o.reason_code);
  } else {
    unlink(account_key.c_str());
    auto key = read_whole(dir + "/private.key", why, 64 << 10);
    if (!key) return command_failed(why);
    revoked = acme_revoke_with_key(current->leaf_pem.c_str(), key->c_str(), o.reason_code);
    std::fill(key->begin(), key->end(), '\0');
  }
  // Revoked before, by this run's earlier attempt or by anyone: what the
  // operator asked for holds, and renew must know it.
  bool already = false;
  if (revoked != 0) {
    JsonValue problem;
    already = parse_json(acme_last_problem(), problem) &&
              problem.string_or("type") == "urn:ietf:params:acme:error:alreadyRevoked";
    if (!already) return command_failed(std::string("not revoked: ") + acme_last_error());
  }
  if (already && state.revoked && state.revoked->certificate == current->identifier) {
    std::printf("%s: already revoked (%s); qvacme renew replaces it\n", printable(dir).c_str(),
                state.revoked->reason.c_str());
    return 0;
  }

  state.revoked = RenewalState::Revocation{current->identifier, o.reason, wall_now()};
  const bool compromised = o.reason == "keyCompromise";
  if (const std::string problem = write_renewal_state(dir, state); !problem.empty())
    return command_failed("certificate revoked (" + o.reason + "), but not recorded: " + problem +
                  (compromised ? "; qvacme renew would not know that private.key must not be certified again" : ""));
  std::printf("%s: %s (%s); qvacme renew replaces it%s\n", printable(dir).c_str(),
              already ? "already revoked at the authority, now recorded as revoked" : "certificate revoked",
              o.reason.c_str(), compromised ? " with a new key" : "");
  return 0;
}

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme renew: the certificate of one storage directory issued again with
// its remembered settings when it is due, or every storage directory below
// a root, each in a process of its own.
#pragma once

#include <string>
#include <vector>

#include "shared/options.h"

namespace qvacme {

// Returns the exit status: 0 when every certificate was renewed, not due or
// skipped (another run holds its lock), 1 when any renewal or deploy hook
// failed or a run was stopped by a signal.
int run_renew(const RenewOptions& options);

// The deploy hooks after a certificate was stored in dir: its own, then
// those of the system's deploy.d, with env (the hooks' variables) added.
// ran: there was one to run.
struct DeployRun {
  bool ran = false;
  std::string error;  // "" or why one failed, "deploy hook `CMD`: ..."
};
DeployRun run_deploy_hooks(const std::string& dir, const IssueOptions& settings, const std::vector<std::string>& env);

// A storage directory whose pair a run changed, with its remembered post
// hook ("" for none) and hook time limit.
struct RenewedDir {
  std::string storage;
  std::string post_hook;
  int hook_timeout = 0;
};

// The post hooks of a run after everything else: `/bin/sh -c CMD` once for
// each command, with QVACME_RENEWED the storage directories it is for
// (absolute, one a line). The command line's --post-hook stands for all of
// them, else each directory's remembered one; then the programs of the
// system's post.d, once when there is any. "" or why one failed.
std::string run_post_hooks(const std::vector<RenewedDir>& renewed, const RenewOptions& o);

// The command line of the child that renews one directory for renew --all
// (and for a fleet): `qvacme renew --storage DIR --json --no-post-hook`,
// with o's --force, --days, --quiet and --verbose; the post hooks run once,
// in the parent.
std::vector<std::string> child_renew_args(const std::string& dir, const RenewOptions& o);

// What a child's --json document says of its directory.
struct ChildOutcome {
  std::string storage;
  std::string outcome;  // "renewed", "not due", "skipped", "failed"
  std::string line;
  std::string error;
  std::string post_hook;
  int hook_timeout = 0;
};
// False when text is not a JSON object; members it lacks stay empty.
bool parse_child_outcome(const std::string& text, ChildOutcome& out);

}  // namespace qvacme

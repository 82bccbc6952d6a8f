// SPDX-License-Identifier: Apache-2.0
// The cheap part of qvacme check, which needs no network: the settings
// file, the storage directory, the trust anchors and the hooks, judged by
// the storage side and the DNS hook. qvacme renew runs it on every run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/check_list.h"
#include "shared/options.h"

namespace qvacme {

// Why path is not to be trusted, or "": the storage side's judgement of a
// file (untrusted_file) or, when directory is true, of a directory.
std::string trust_problem(const std::string& path, bool directory = false);

// Why a run with settings may not order anything: a program it would run
// (the --dns-hook program, the deploy hook, the post hook) that is not to
// be trusted or is not there, as qvacme check judges it; "" otherwise. A
// --dns-hook program that is not there is left to fail at its first call.
std::string untrusted_hooks(const IssueOptions& settings);

// The settings of storage directory dir: its qvacme.json trusted and read.
// One "settings" line; nullopt when they cannot be used.
std::optional<IssueOptions> check_settings(const std::string& dir, CheckList& out);

// The checks without network of settings that would issue into their
// storage directory: the directory (which issue creates when it is
// missing) and its account.key, the trust anchors, the DNS hook, the
// deploy hook, the --hook-env file and, for issue --dry-run, the file of
// the binding's MAC key.
void check_local(const IssueOptions& settings, CheckList& out);

}  // namespace qvacme

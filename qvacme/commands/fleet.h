// SPDX-License-Identifier: Apache-2.0
// Many hosts, one set of certificates: renew --all against a shared store,
// and qvacme store, which copies trees of files into a store and back.
#pragma once

#include "shared/options.h"

namespace qvacme {

// True when renew should run as one host of a fleet: --all with --store,
// or with the remembered setting. A setting that cannot be read is told in
// one line and makes the run fail (exit_status 1) rather than renewing alone.
bool renews_with_store(RenewOptions& options, int& exit_status);

// renew --all ROOT with a store: 0 when every certificate was renewed, not
// due, deployed or left to another host; 1 otherwise, the store unreachable
// included (one line per certificate, local files untouched).
int run_fleet_renew(const RenewOptions& options);

class CheckList;

// For qvacme check: the store of options (or the remembered one) checked,
// as one "store" line in out: it answers and holds N certificates, and the
// fleet key opens their keys. False when there is no store to check.
bool check_store(const StoreOptions& options, CheckList& out);

// qvacme show --store URL: each certificate of the store, with the end
// and serial of its newest pair, as text or JSON. 0, or 1 when the store
// cannot be read or a certificate there has no readable pair.
int show_store(const ShowOptions& options);

// qvacme store VERB.
int run_store(const StoreCommandOptions& options);

}  // namespace qvacme

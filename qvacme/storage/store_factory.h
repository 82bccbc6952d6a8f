// SPDX-License-Identifier: Apache-2.0
// The store a command was pointed at: --store URL (or the remembered
// setting) with its credentials and fleet key files.
#pragma once

#include <memory>
#include <string>

#include "shared/options.h"
#include "storage/store.h"

namespace qvacme {

// The store of options.url, opened (its files read and checked), or null
// with why ("--store etcd://...: ...").
std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& why);

}  // namespace qvacme

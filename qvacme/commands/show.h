// SPDX-License-Identifier: Apache-2.0
// qvacme show: what one storage directory, or every one below a root,
// holds and what renew knows about it, read from the files alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/options.h"

namespace qvacme {

// Directories that could not be searched, each with why.
using Unsearchable = std::vector<std::pair<std::string, std::string>>;

// What show --format prometheus prints for dirs, read now, and for the
// directories that could not be searched.
std::string storage_metrics(const std::vector<std::string>& dirs, const Unsearchable& unreadable);

// Returns the exit status: 0 when every directory could be read whole, 1
// when a certificate, its settings or its renewal record could not.
int run_show(const ShowOptions& options);

}  // namespace qvacme

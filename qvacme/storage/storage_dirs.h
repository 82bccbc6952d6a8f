// SPDX-License-Identifier: Apache-2.0
// The storage directories a command given --storage DIR or --all ROOT works
// on, with what the search says printed once for all of them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvacme {

// dir alone, or every storage directory below root, each directory too deep
// to search named in a warning. Directories that cannot be searched go to
// unreadable for the caller to report. nullopt, after one error line, when
// root holds none at all.
std::optional<std::vector<std::string>> storage_dirs_for(const std::optional<std::string>& dir,
                                                         const std::optional<std::string>& root,
                                                         std::vector<std::pair<std::string, std::string>>& unreadable);

}  // namespace qvacme

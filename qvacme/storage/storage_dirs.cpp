// SPDX-License-Identifier: Apache-2.0
#include "storage/storage_dirs.h"

#include "shared/progress.h"
#include "shared/text.h"
#include "storage/settings.h"

namespace qvacme {

// Turns either way of naming storage directories into one list: dir is returned as given, without
// a look at the disk; otherwise root is searched, so it must be set when dir is not.
std::optional<std::vector<std::string>> storage_dirs_for(const std::optional<std::string>& dir,
                                                         const std::optional<std::string>& root,
                                                         std::vector<std::pair<std::string, std::string>>& unreadable) {
  if (dir) return std::vector<std::string>{*dir};
  std::vector<std::string> too_deep;
  std::vector<std::string> dirs = find_storage_dirs(*root, unreadable, too_deep);
  for (const auto& d : too_deep) warning("%s", printable(too_deep_text(d, *root)).c_str());
  // With something in unreadable the empty list is returned, leaving the caller to report it.
  if (dirs.empty() && unreadable.empty()) {
    error_line("no storage directory with %s at or below %s", kSettingsFile, printable(*root).c_str());
    return std::nullopt;
  }
  return dirs;
}

}  // namespace qvacme

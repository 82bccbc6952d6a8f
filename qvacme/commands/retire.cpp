// SPDX-License-Identifier: Apache-2.0
#include "commands/retire.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "shared/progress.h"
#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/files.h"
#include "storage/lock.h"
#include "storage/settings.h"

namespace qvacme {

int run_retire(const RetireOptions& o) {
  const std::string& dir = o.storage_dir;
  if (const std::string why = untrusted_directory(dir); !why.empty()) return command_failed(why);
  const std::string settings = dir + "/" + kSettingsFile;
  struct stat st {};
  if (lstat(settings.c_str(), &st) != 0)
    return command_failed(settings + ": " + std::strerror(errno) + "; " + dir + " is not renewed by qvacme");
  if (!S_ISREG(st.st_mode)) return command_failed(settings + ": not a regular file");
  // A renewal at work would write qvacme.json again behind us.
  StorageLock lock;
  if (const std::string why = lock.hold(dir); !why.empty()) return command_failed(why);
  // The time in the name keeps each retirement of a directory issued again.
  std::string stamp = utc_seconds(wall_now());
  stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
  const std::string aside = settings + ".retired-" + stamp;
  if (lstat(aside.c_str(), &st) == 0) return command_failed(aside + ": already there; try again in a second");
  if (rename(settings.c_str(), aside.c_str()) != 0)
    return command_failed("cannot rename " + settings + " to " + aside + ": " + std::strerror(errno));
  std::printf(
      "%s: retired: qvacme renew no longer renews it, nor does renew --all; its certificate, key and account "
      "stay where they are, and %s was renamed %s (rename it back to renew it again)\n",
      printable(dir).c_str(), kSettingsFile, printable(aside.substr(aside.rfind('/') + 1)).c_str());
  return 0;
}

}  // namespace qvacme

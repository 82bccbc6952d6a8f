// SPDX-License-Identifier: Apache-2.0
#include "commands/account_migrate.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "storage/storage_dirs.h"
#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/account_store.h"
#include "storage/files.h"
#include "storage/lock.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "storage/stored.h"

namespace qvacme {
namespace {

// "20250102T030405Z", for the name of a key kept aside.
std::string stamp() {
  const std::time_t now = wall_now();
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Puts the key text at shared unless a key is there already, never a part
// of one: written to a file of its own first, then linked into place.
// "" or why; exists tells that another key was there.
std::string place_shared_key(const std::string& shared, const std::string& key, bool& exists) {
  exists = false;
  const std::string temporary = shared + ".migrating-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (std::string why = write_new(temporary, key); !why.empty()) return why;
  const int rc = link(temporary.c_str(), shared.c_str());
  const int e = errno;
  unlink(temporary.c_str());
  if (rc == 0) return "";
  if (e == EEXIST) {
    exists = true;
    return "";
  }
  return shared + ": " + std::strerror(e);
}

// The copies of keys that migrations killed half-way left beside shared
// (NAME.migrating-PID of a process that is gone), each removed once its
// bytes are those of a key kept elsewhere: the shared key, or dir's own key
// or one it kept aside. Any other is left, since it may be the only copy.
void drop_leftover_copies(const std::string& shared, const std::string& dir) {
  const std::string folder = parent_of(shared);
  const std::string prefix = shared.substr(folder.size() + 1) + ".migrating-";
  std::vector<std::string> keys, leftovers;
  for (const std::string& d : {folder, dir}) {
    DIR* listing = opendir(d.c_str());
    if (!listing) continue;
    while (const dirent* e = readdir(listing)) {
      const std::string name = e->d_name;
      if (d == folder && name.rfind(prefix, 0) == 0) {
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        const bool gone = end && *end == '\0' && pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
        if (gone) leftovers.push_back(d + "/" + name);
      } else if (d == dir && (name == "account.key" || name.rfind("account.key.migrated-", 0) == 0)) {
        keys.push_back(d + "/" + name);
      }
    }
    closedir(listing);
  }
  if (leftovers.empty()) return;
  keys.push_back(shared);
  std::vector<std::string> kept;
  std::string why;
  for (const std::string& k : keys)
    if (auto text = read_trusted(k, why, 64 << 10)) kept.push_back(std::move(*text));
  for (const std::string& l : leftovers) {
    const auto text = read_trusted(l, why, 64 << 10);
    if (!text) continue;
    for (const std::string& k : kept)
      if (k == *text) {
        unlink(l.c_str());
        break;
      }
  }
}

struct Line {
  std::string text;
  bool failed = false;
};

Line migrate(const std::string& dir, const MigrateOptions& o) {
  auto failed = [&](const std::string& why) { return Line{"failed: " + why, true}; };
  if (const std::string why = untrusted_directory(dir); !why.empty()) return failed(why);
  std::string why;
  std::optional<IssueOptions> settings = read_settings(dir, why);
  if (!settings) return failed(why);
  StorageLock lock;
  switch (lock.acquire(dir)) {
    case StorageLock::Result::kHeld: break;
    case StorageLock::Result::kBusy: return failed(lock.busy_text());
    case StorageLock::Result::kUnavailable: return failed(lock.why());
  }
  const std::string own = dir + "/account.key";
  struct stat st {};
  if (lstat(own.c_str(), &st) != 0 && errno == ENOENT) {
    if (settings->account_key) drop_leftover_copies(*settings->account_key, dir);
    return Line{"already on the shared account " + settings->account_key.value_or("?"), false};
  }
  // The new key of a rollover not settled yet may be the account's: the
  // library settles it on the directory's next run, after which it can move.
  if (lstat((own + ".next").c_str(), &st) == 0 || errno != ENOENT)
    return failed(own + ".next: a key rollover is unfinished; run `qvacme account show --storage " + dir +
                  "` to settle it, then migrate");
  const auto key = read_trusted(own, why, 64 << 10);
  if (!key) return failed(why);
  const std::string store = o.account_dir     ? absolute_path(*o.account_dir)
                            : settings->account_dir ? absolute_path(*settings->account_dir)
                                                    : default_account_dir(dir);
  const std::string shared = shared_account_key(store, settings->directory_url, settings->email);
  if (needs_json_escape(shared)) return failed("account key " + shared + ": a path with quotes, backslashes or control characters");
  if (const std::string problem = account_store_problem(store, shared); !problem.empty())
    return failed("account store " + problem);
  if (const std::string problem = ready_storage_dir(parent_of(shared)); !problem.empty())
    return failed("account store " + problem);
  // The store is named first: should the key not move, the directory goes
  // on with its own, and once it has moved, runs find the shared one.
  drop_leftover_copies(shared, dir);
  IssueOptions remembered = *settings;
  remembered.account_dir = store;
  if (const std::string problem = write_settings(dir, remembered); !problem.empty()) return failed(problem);
  bool exists = false;
  if (const std::string problem = place_shared_key(shared, *key, exists); !problem.empty()) return failed(problem);
  if (!exists) {
    if (unlink(own.c_str()) != 0) return failed(own + ": " + std::strerror(errno));
    return Line{"its account key is now the shared one, " + shared, false};
  }
  // Its own account ordered the current certificate: the key is kept, for
  // a revocation by that account.
  const std::string kept = own + ".migrated-" + stamp();
  if (rename(own.c_str(), kept.c_str()) != 0) return failed(own + ": " + std::strerror(errno));
  // Its next renewal, by the shared account, cannot name the current
  // certificate as the one it replaces.
  if (const auto current = read_stored_certificate(dir, why); current && !current->identifier.empty()) {
    RenewalState state;
    if (auto s = read_renewal_state(dir, why)) state = *s;
    state.other_account_certificate = current->identifier;
    if (const std::string problem = write_renewal_state(dir, state); !problem.empty())
      return Line{"now on the shared account " + shared + "; its own key kept as " + kept +
                      "; warning: renewal record not kept (its next renewal may be refused as a replacement): " + problem,
                  true};
  }
  return Line{"now on the shared account " + shared + "; its own key kept as " + kept, false};
}

}  // namespace

int run_account_migrate(const MigrateOptions& o) {
  std::vector<std::pair<std::string, std::string>> unreadable;
  const std::optional<std::vector<std::string>> found = storage_dirs_for(o.storage_dir, o.all_root, unreadable);
  if (!found) return 1;
  const std::vector<std::string>& dirs = *found;
  bool any_failed = false;
  for (const auto& [dir, why] : unreadable) {
    std::fprintf(stderr, "%s: failed: cannot be searched: %s\n", printable(dir).c_str(), printable(why).c_str());
    any_failed = true;
  }
  for (const auto& dir : dirs) {
    const Line line = migrate(dir, o);
    std::fprintf(line.failed ? stderr : stdout, "%s: %s\n", printable(dir).c_str(), printable(line.text).c_str());
    std::fflush(stdout);
    any_failed = any_failed || line.failed;
  }
  return any_failed ? 1 : 0;
}

}  // namespace qvacme

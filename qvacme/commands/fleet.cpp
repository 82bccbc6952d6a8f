// SPDX-License-Identifier: Apache-2.0
#include "commands/fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/renew.h"
#include "dns/hook.h"
#include "setup/checks.h"
#include "shared/config_dir.h"
#include "shared/json.h"
#include "shared/progress.h"
#include "shared/stop.h"
#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/files.h"
#include "storage/account_store.h"
#include "storage/fleet_setting.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "storage/lease_keeper.h"
#include "storage/shared_tree.h"
#include "storage/store_factory.h"

extern char** environ;

namespace qvacme {
namespace {

// A certificate's lock lives this long without its holder; the holder
// renews it (LeaseKeeper) while it works.
constexpr int kLockSeconds = 30;
// How long a host waits for the renewal another host is doing, so it can
// deploy its result in the same run.
constexpr int kLockWaitSeconds = 900;
// How often a renewal's result is sent while the store cannot confirm it.
constexpr int kPushAttempts = 4;

ChildOutcome run_child(const std::string& dir, const RenewOptions& o) {
  std::vector<std::string> args = child_renew_args(dir, o);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildOutcome c;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return c.outcome = "failed", c.error = std::strerror(errno), c;
  std::fflush(nullptr);
  pid_t pid;
  {
    // The child starts with the signals as they were before ours were caught.
    const StopSignalsBlocked blocked;
    pid = fork();
    if (pid == 0) {
      blocked.restore_in_child();
      const int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execve("/proc/self/exe", argv.data(), environ);
      _exit(127);
    }
  }
  const int e = errno;
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; pid > 0 && ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (pid < 0) return c.outcome = "failed", c.error = std::string("could not start qvacme: ") + std::strerror(e), c;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  parse_child_outcome(text, c);
  if (c.outcome.empty()) {
    c.outcome = "failed";
    c.error = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                  : "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (c.line.empty()) c.line = c.outcome == "failed" ? "failed: " + c.error : c.outcome;
  return c;
}

// What became of one certificate on this host.
struct FleetResult {
  std::string dir;
  std::string line;
  bool failed = false;
  bool busy = false;  // another host held its lock: waited for in a second round
  std::optional<RenewedDir> changed;  // its local pair changed: for the post hooks
};

FleetResult fail(const std::string& dir, const std::string& why) {
  FleetResult r;
  r.dir = dir;
  r.line = why;
  r.failed = true;
  return r;
}

// The deploy hooks after this host took the store's newer pair. "" or why
// one failed.
std::string deploy_here(const std::string& dir, FleetResult& r) {
  std::string why;
  const auto settings = read_settings(dir, why);
  if (!settings) return why;
  const auto env = hook_variables(system_environment_file(), settings->hook_env, why);
  if (!env) return why;
  const DeployRun ran = run_deploy_hooks(dir, *settings, *env);
  r.changed = RenewedDir{dir, settings->post_hook.value_or(""), settings->hook_timeout};
  // A failed one runs again at the next renew of this directory, as after a renewal.
  if (!ran.error.empty())
    if (const std::string kept = keep_deploy_pending(dir, true); !kept.empty()) return ran.error + "; " + kept;
  return ran.error;
}

// The shared account key a certificate's renewals use (account_store.h),
// as the store keeps it for the fleet: PREFIX/accounts/AUTHORITY/CONTACT/
// account.key, sealed. Store keys hold no "%", so the components' escapes
// are written "=", which they never hold otherwise.
struct SharedAccount {
  std::string path;       // the key's file on this host
  std::string store_key;  // "accounts/127.0.0.1_14000/ops@a.test/account.key"
  std::string lock;       // held while the fleet's account is made
};

std::optional<SharedAccount> shared_account_of(const std::string& dir) {
  std::string why;
  const auto settings = read_settings(dir, why);
  if (!settings) return std::nullopt;
  const std::string path = account_key_for(dir, settings->account_dir, settings->directory_url, settings->email);
  if (path.empty()) return std::nullopt;  // the directory's own account.key travels with it
  std::string authority = authority_component(settings->directory_url), contact = contact_component(settings->email);
  std::replace(authority.begin(), authority.end(), '%', '=');
  std::replace(contact.begin(), contact.end(), '%', '=');
  return SharedAccount{path, "accounts/" + authority + "/" + contact + "/account.key",
                       "account@" + authority + "," + contact};
}

// The account key files of this host, which the certificates renewed at
// once share: written and read by one of them at a time (their temporary
// files and probes are named by the process).
std::mutex g_account_files;

// The account key of this host and the store's made the same: the store's
// written here when this host has none, this host's written to the store
// when the store has none (never over one that is there). needs_account is
// set when neither has one: the renewal will make it. "" or why. The
// caller holds g_account_files.
std::string share_account_held(Store& store, const SharedAccount& account, bool& needs_account) {
  needs_account = false;
  std::string why;
  std::optional<StoredValue> stored;
  if (!store.get(account.store_key, stored, why)) return "the store cannot be read: " + why;
  struct stat st {};
  const bool here = lstat(account.path.c_str(), &st) == 0;
  if (!here && !stored) return needs_account = true, "";
  if (!here) {
    const std::string key_dir = account.path.substr(0, account.path.rfind('/'));
    if (std::string made = ready_storage_dir(key_dir); !made.empty()) return made;
    return replace_file(account.path, stored->value);
  }
  auto text = read_secret_file(account.path, why);
  if (!text) return why;
  struct Wiped {
    std::string& text;
    ~Wiped() { wipe_text(text); }
  } wiped{*text};
  if (stored) return stored->value == *text ? "" : account.path + " is not the fleet's account key in the store";
  switch (store.write({StoreChange::put(account.store_key, *text)}, {StoreExpect{account.store_key, 0}}, nullptr, why)) {
    case WriteResult::kWritten: return "";
    case WriteResult::kChanged: return share_account_held(store, account, needs_account);  // another host's came first
    case WriteResult::kLockLost:
    case WriteResult::kFailed: break;
  }
  return "the account key was not written to the store: " + why;
}

std::string share_account(Store& store, const SharedAccount& account, bool& needs_account) {
  const std::lock_guard<std::mutex> hold(g_account_files);
  return share_account_held(store, account, needs_account);
}

// A certificate's lock: lock names hold no slash, so the name's slashes
// are written ",s" and its commas ",c", which no two names share.
std::string lock_name_of(const std::string& name) {
  std::string out = "cert@";
  for (const char c : name) out += c == '/' ? ",s" : c == ',' ? ",c" : std::string(1, c);
  return out;
}

class FleetRun {
 public:
  FleetRun(Store& store, const RenewOptions& o) : store_(store), o_(o) {}

  // Called from several threads at once, for different names.
  FleetResult one(const std::string& name, bool wait) const {
    const std::string dir = *o_.all_root + "/" + name;
    const std::string untouched = "; local files untouched";
    std::string why;
    TreeSnapshot before;
    if (!read_tree(store_, name, before, why)) return fail(dir, "the store cannot be read: " + why + untouched);
    if (const std::string problem = ready_storage_dir(dir); !problem.empty()) return fail(dir, problem);
    if (o_.deploy_only) return deploy_only(dir, before);

    HeldLock lock;
    const std::string lock_name = lock_name_of(name);
    const LockResult locked = wait ? store_.lock(lock_name, kLockSeconds, kLockWaitSeconds, lock, why)
                                   : store_.try_lock(lock_name, kLockSeconds, lock, why);
    if (locked == LockResult::kBusy && !wait) {
      FleetResult r;
      r.dir = dir;
      r.busy = true;
      return r;
    }
    if (locked == LockResult::kBusy)
      return fail(dir, "another host held its lock for " + std::to_string(kLockWaitSeconds) + " s" + untouched);
    if (locked == LockResult::kFailed) return fail(dir, "cannot lock it in the store: " + why + untouched);
    FleetResult r = locked_run(name, dir, lock, before);
    if (!store_.unlock(lock, why)) warning("%s: %s", printable(dir).c_str(), printable(why).c_str());
    return r;
  }

 private:
  // Under the certificate's lock: the store read again, the local copy
  // brought up to date, then the renewal as renew --storage decides it,
  // and its result written back in one transaction fenced by the lock.
  FleetResult locked_run(const std::string& name, const std::string& dir, const HeldLock& lock,
                         const TreeSnapshot& before) const {
    const LeaseKeeper keeper(store_, lock);
    const StoreGuard guard = StoreGuard::of(lock);
    std::string why;
    TreeSnapshot now;
    if (!read_tree(store_, name, now, why)) return fail(dir, "the store cannot be read: " + why + "; local files untouched");
    const bool renewed_elsewhere = now.pair_revision() != before.pair_revision();
    auto local = local_files(dir, why);
    if (!why.empty()) return fail(dir, why);
    const PairOrder order = newer_pair(local[kCertificateFile], now.find(kCertificateFile) ? now.find(kCertificateFile)->value : "");
    // A pair this host got while its lock was lost goes to the store now.
    if (order == PairOrder::kLocalNewer) {
      const std::map<std::string, std::string> pair = {{kCertificateFile, local[kCertificateFile]},
                                                       {kPrivateKeyFile, local[kPrivateKeyFile]}};
      const WriteResult w = push(name, pair, now, guard, why);
      if (w != WriteResult::kWritten) return fail(dir, "its newer pair is kept here, not yet in the store: " + written_text(w, why));
      if (!read_tree(store_, name, now, why)) return fail(dir, "the store cannot be read: " + why);
    }
    if (const std::string problem = take_account_key(local, now); !problem.empty()) return fail(dir, problem);
    bool lost_lock = false;
    if (std::string problem = write_tree(now, dir, nullptr, lost_lock); !problem.empty())
      return fail(dir, (lost_lock ? "the lock of the storage was lost: " : "") + problem + "; nothing deployed");
    const bool pair_taken = order == PairOrder::kStoreNewer;
    if (pair_taken) keep_deploy_pending(dir, false);  // the hooks run here, below

    FleetResult r;
    r.dir = dir;
    ChildOutcome child;
    if (renewed_elsewhere) {
      r.line = "renewed by another host";
    } else {
      // One account for the fleet: shared before the renewal, and when none
      // exists yet, made under a lock of its own, so hosts make one, not one each.
      const auto account = shared_account_of(dir);
      HeldLock account_lock;
      if (account) {
        bool needs_account = false;
        if (std::string problem = share_account(store_, *account, needs_account); !problem.empty())
          return fail(dir, "account: " + problem + "; nothing ordered");
        if (needs_account) {
          if (store_.lock(account->lock, kLockSeconds, kLockWaitSeconds, account_lock, why) != LockResult::kHeld)
            return fail(dir, "account: cannot lock it in the store: " + why + "; nothing ordered");
          if (std::string problem = share_account(store_, *account, needs_account); !problem.empty()) {
            store_.unlock(account_lock, why);
            return fail(dir, "account: " + problem + "; nothing ordered");
          }
        }
      }
      std::optional<LeaseKeeper> account_keeper;
      if (account_lock.held()) account_keeper.emplace(store_, account_lock);
      child = run_child(dir, o_);
      if (account_lock.held()) {
        bool made = false;
        if (std::string problem = share_account(store_, *account, made); !problem.empty()) {
          child.error += (child.error.empty() ? "account: " : "; account: ") + problem;
          child.line += "; account: " + problem;
        }
        account_keeper.reset();
        store_.unlock(account_lock, why);
      }
      r.line = child.line;
      r.failed = child.outcome == "failed" || !child.error.empty();
      local = local_files(dir, why);
      const WriteResult w = push(name, local, now, guard, why);
      if (w != WriteResult::kWritten) {
        r.failed = true;
        r.line += "; not written to the store: " + written_text(w, why) +
                  (child.outcome == "renewed" ? "; the pair stays here and goes to the store on a later run" : "");
      }
      if (keeper.lost()) r.line += " (the lock's lease lapsed during the run)";
      if (child.outcome == "renewed") r.changed = RenewedDir{dir, child.post_hook, child.hook_timeout};
    }
    if (pair_taken && child.outcome != "renewed") {
      r.line += r.line.empty() ? "deployed the store's pair" : "; deployed the store's pair";
      if (const std::string problem = deploy_here(dir, r); !problem.empty()) {
        r.failed = true;
        r.line += "; " + problem;
      }
    }
    return r;
  }

  // files written to the store for name in one transaction fenced by
  // guard. A write the store could not confirm (a leader lost meanwhile) is
  // looked for and sent again only when it did not arrive; the lock, still
  // held, keeps every other host from writing in between.
  WriteResult push(const std::string& name, const std::map<std::string, std::string>& files,
                   const TreeSnapshot& tree, const StoreGuard& guard, std::string& why) const {
    const std::vector<StoreChange> changes = changes_for(name, files, tree);
    if (changes.empty()) return WriteResult::kWritten;
    bool send = true;
    for (int attempt = 0; attempt < kPushAttempts; ++attempt) {
      if (send) {
        const WriteResult w = store_.write(changes, {}, &guard, why);
        if (w != WriteResult::kFailed) return w;
      }
      // Sent again only once a read shows it missing.
      TreeSnapshot seen;
      std::string unread;
      send = read_tree(store_, name, seen, unread);
      if (send && changes_for(name, files, seen).empty()) return WriteResult::kWritten;
    }
    return WriteResult::kFailed;
  }

  FleetResult deploy_only(const std::string& dir, const TreeSnapshot& tree) const {
    FleetResult r;
    r.dir = dir;
    std::string why;
    auto local = local_files(dir, why);
    if (!why.empty()) return fail(dir, why);
    const StoredValue* chain = tree.find(kCertificateFile);
    switch (newer_pair(local[kCertificateFile], chain ? chain->value : "")) {
      case PairOrder::kSame: r.line = "up to date"; return r;
      case PairOrder::kLocalNewer: r.line = "holds a newer pair than the store: left as it is"; return r;
      case PairOrder::kStoreNewer: break;
    }
    if (const std::string problem = take_account_key(local, tree); !problem.empty()) return fail(dir, problem);
    bool lost_lock = false;
    if (std::string problem = write_tree(tree, dir, nullptr, lost_lock); !problem.empty())
      return fail(dir, problem + "; nothing deployed");
    keep_deploy_pending(dir, false);
    r.line = "deployed the store's pair";
    if (const std::string problem = deploy_here(dir, r); !problem.empty()) {
      r.failed = true;
      r.line += "; " + problem;
    }
    return r;
  }

  // An account key here that is not the store's is never replaced: it may
  // be the only copy of an account.
  static std::string take_account_key(const std::map<std::string, std::string>& local, const TreeSnapshot& tree) {
    const auto here = local.find("account.key");
    const StoredValue* stored = tree.find("account.key");
    if (here != local.end() && stored && here->second != stored->value)
      return "account.key differs from the store's: move one of them away first";
    return "";
  }

  static std::string written_text(WriteResult w, const std::string& why) {
    switch (w) {
      case WriteResult::kWritten: return "";
      case WriteResult::kLockLost: return "the lock was lost to another host";
      case WriteResult::kChanged: return "changed by another host meanwhile";
      case WriteResult::kFailed: break;
    }
    return why;
  }

  Store& store_;
  const RenewOptions& o_;
};

std::string relative_to(const std::string& root, const std::string& dir) {
  std::string r = dir.substr(std::min(dir.size(), root.size()));
  while (!r.empty() && r[0] == '/') r.erase(0, 1);
  return r;
}

std::vector<std::string> local_dirs(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<std::string> too_deep;
  return find_storage_dirs(root, unreadable, too_deep);
}

void print_result(const FleetResult& r) {
  const std::string line = printable(r.dir) + ": " + printable(r.line);
  if (r.failed) {
    std::fflush(stdout);
    emit_line(Priority::kError, line);
  } else {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

bool renews_with_store(RenewOptions& options, int& exit_status) {
  if (!options.all_root) return false;
  std::string why;
  if (!with_remembered_store(config_dir() + "/store", options.store, why)) {
    error_line("%s", printable(why).c_str());
    exit_status = 1;
    return true;
  }
  exit_status = 0;
  if (options.deploy_only && !options.store.url) {
    error_line("--deploy-only: no store given (--store URL) nor remembered in %s", printable(config_dir() + "/store").c_str());
    exit_status = 2;
    return true;
  }
  return options.store.url.has_value();
}

int run_fleet_renew(const RenewOptions& o) {
  std::string why;
  const std::string& root = *o.all_root;
  std::unique_ptr<Store> store = open_store(o.store, why);
  std::vector<std::string> names;
  if (!store || !stored_certificates(*store, names, why)) {
    // Nothing is known of the fleet's certificates: each local one is
    // named, untouched.
    const std::vector<std::string> dirs = local_dirs(root);
    for (const auto& dir : dirs)
      error_line("%s: not renewed: the store cannot be reached: %s; local files untouched", printable(dir).c_str(),
                 printable(why).c_str());
    if (dirs.empty()) error_line("the store cannot be reached: %s", printable(why).c_str());
    return 1;
  }
  for (const auto& dir : local_dirs(root))
    if (!std::binary_search(names.begin(), names.end(), relative_to(root, dir)))
      warning("%s: not in the store %s: no host renews it; qvacme store migrate --from %s --to URL shares it",
              printable(dir).c_str(), printable(store->where()).c_str(), printable(root).c_str());
  progress(o.quiet, "%zu certificate%s in %s", names.size(), names.size() == 1 ? "" : "s",
           printable(store->where()).c_str());

  // A stop signal ends the run after the certificates at hand, whose
  // results are written and whose locks are given up; the children renewing
  // them stop themselves when the signal reaches their process group.
  const StopSignals signals;
  // A store for each certificate in flight: one serves one thread at a time.
  std::vector<std::unique_ptr<Store>> stores;
  stores.push_back(std::move(store));
  for (int i = 1; i < o.jobs && static_cast<size_t>(i) < names.size(); ++i) {
    std::unique_ptr<Store> more = open_store(o.store, why);
    if (!more) {
      warning("%d certificates at a time, not %d: %s", i, o.jobs, printable(why).c_str());
      break;
    }
    stores.push_back(std::move(more));
  }
  std::mutex mutex;  // over results, waited and each round's next
  std::vector<FleetResult> results;
  std::vector<std::string> waited;
  // As many certificates at a time as there are stores, each under its own
  // lock, the next one taken as one ends; none started after a stop signal.
  const auto round = [&](const std::vector<std::string>& todo, bool wait) {
    size_t next = 0;
    const auto work = [&](Store& store) {
      const FleetRun run(store, o);
      for (;;) {
        std::string name;
        {
          const std::lock_guard<std::mutex> hold(mutex);
          if (next == todo.size()) return;
          name = todo[next++];
        }
        FleetResult r = stop_signal() != 0
                            ? fail(root + "/" + name, "not started: interrupted by signal " + std::to_string(stop_signal()))
                            : run.one(name, wait);
        const std::lock_guard<std::mutex> hold(mutex);
        if (r.busy)
          waited.push_back(name);
        else
          results.push_back(std::move(r));
      }
    };
    std::vector<std::thread> workers;
    for (size_t i = 1; i < std::min(todo.size(), stores.size()); ++i) {
      try {
        workers.emplace_back(work, std::ref(*stores[i]));
      } catch (const std::system_error&) {
        break;  // fewer at a time: this thread works too
      }
    }
    work(*stores[0]);
    for (auto& t : workers) t.join();
  };
  // First everything no other host holds; then, waiting, what they held.
  round(names, false);
  std::sort(waited.begin(), waited.end());
  const std::vector<std::string> held_elsewhere = std::move(waited);
  waited.clear();
  round(held_elsewhere, true);
  std::sort(results.begin(), results.end(), [](const FleetResult& a, const FleetResult& b) { return a.dir < b.dir; });
  bool failed = false;
  std::vector<RenewedDir> changed;
  for (const auto& r : results) {
    print_result(r);
    failed = failed || r.failed;
    if (r.changed) changed.push_back(*r.changed);
  }
  if (!changed.empty())
    if (const std::string problem = run_post_hooks(changed, o); !problem.empty()) {
      error_line("%s", printable(problem).c_str());
      return 1;
    }
  return failed ? 1 : 0;
}

}  // namespace qvacme

namespace qvacme {
namespace {

// Copies one certificate between a directory and the store, leaving alone
// what the other side already holds: a pair only when it is the newer one,
// any other file only when the other side has none. "N files copied",
// "already there", or why in problem.
std::string migrate_into_store(Store& store, const std::string& name, const std::string& dir, std::string& problem) {
  std::string why;
  const auto files = local_files(dir, why);
  if (!why.empty()) return problem = why, "";
  TreeSnapshot tree;
  if (!read_tree(store, name, tree, why)) return problem = "the store cannot be read: " + why, "";
  std::map<std::string, std::string> wanted;
  for (const auto& [file, text] : files)
    if (!tree.find(file)) wanted[file] = text;
  const auto chain = files.find(kCertificateFile);
  const StoredValue* stored = tree.find(kCertificateFile);
  if (chain != files.end() && files.count(kPrivateKeyFile) &&
      newer_pair(chain->second, stored ? stored->value : "") == PairOrder::kLocalNewer) {
    wanted[kCertificateFile] = chain->second;
    wanted[kPrivateKeyFile] = files.at(kPrivateKeyFile);
  }
  const std::vector<StoreChange> changes = changes_for(name, wanted, tree);
  if (changes.empty()) return "already in the store";
  // Each value as it was read, or nothing: a host writing meanwhile wins.
  std::vector<StoreExpect> expect;
  for (const auto& c : changes) {
    const StoredValue* seen = tree.find(c.key.substr(c.key.rfind('/') + 1));
    expect.push_back(StoreExpect{c.key, seen ? seen->mod_revision : 0});
  }
  switch (store.write(changes, expect, nullptr, why)) {
    case WriteResult::kWritten: break;
    case WriteResult::kChanged: return problem = "changed in the store meanwhile: run again", "";
    case WriteResult::kLockLost:
    case WriteResult::kFailed: return problem = "not written to the store: " + why, "";
  }
  return std::to_string(changes.size()) + " file" + (changes.size() == 1 ? "" : "s") + " copied into the store";
}

std::string migrate_from_store(Store& store, const std::string& name, const std::string& dir, std::string& problem) {
  std::string why;
  TreeSnapshot tree;
  if (!read_tree(store, name, tree, why)) return problem = "the store cannot be read: " + why, "";
  if (std::string made = ready_storage_dir(dir); !made.empty()) return problem = made, "";
  const auto files = local_files(dir, why);
  if (!why.empty()) return problem = why, "";
  std::vector<std::string> wanted;
  for (const auto& [file, value] : tree.files)
    if (!files.count(file) && file != kCertificateFile && file != kPrivateKeyFile) wanted.push_back(file);
  const auto chain = files.find(kCertificateFile);
  const StoredValue* stored = tree.find(kCertificateFile);
  if (stored && newer_pair(chain == files.end() ? "" : chain->second, stored->value) == PairOrder::kStoreNewer)
    wanted.insert(wanted.end(), {kCertificateFile, kPrivateKeyFile});
  if (wanted.empty()) return "already in " + dir;
  bool lost_lock = false;
  if (std::string written = write_tree(tree, dir, &wanted, lost_lock); !written.empty()) return problem = written, "";
  return std::to_string(wanted.size()) + " file" + (wanted.size() == 1 ? "" : "s") + " copied from the store";
}

// The shared account key of dir's certificate, copied to whichever side
// lacks it. "" or why.
std::string migrate_account(Store& store, const std::string& dir) {
  const auto account = shared_account_of(dir);
  bool missing = false;
  return account ? share_account(store, *account, missing) : "";
}

int store_migrate(const StoreCommandOptions& o) {
  const bool into_store = is_store_url(*o.to);
  const std::string root = into_store ? *o.from : *o.to;
  std::string why;
  std::unique_ptr<Store> store = open_store(o.store, why);
  if (!store) return error_line("%s", printable(why).c_str()), 1;
  std::vector<std::string> names;
  if (into_store) {
    for (const auto& dir : local_dirs(root)) names.push_back(relative_to(root, dir));
  } else if (!stored_certificates(*store, names, why)) {
    return error_line("%s: %s", printable(store->where()).c_str(), printable(why).c_str()), 1;
  }
  int status = 0;
  for (const auto& name : names) {
    const std::string dir = root + "/" + name;
    std::string problem;
    if (const std::string bad = bad_store_key(certificate_key(name, kSettingsFile)); !bad.empty())
      problem = "cannot be named in the store: " + bad;
    const std::string done = !problem.empty() ? ""
                             : into_store     ? migrate_into_store(*store, name, dir, problem)
                                              : migrate_from_store(*store, name, dir, problem);
    if (problem.empty()) problem = migrate_account(*store, dir);
    if (!problem.empty()) {
      error_line("%s: %s", printable(dir).c_str(), printable(problem).c_str());
      status = 1;
    } else {
      std::printf("%s: %s\n", printable(dir).c_str(), printable(done).c_str());
    }
  }
  return status;
}

}  // namespace

bool check_store(const StoreOptions& given, CheckList& out) {
  StoreOptions options = given;
  std::string why;
  if (!with_remembered_store(config_dir() + "/store", options, why)) return out.problem("store", why), true;
  if (!options.url) return false;
  std::unique_ptr<Store> store = open_store(options, why);
  std::vector<std::string> names;
  if (!store || !stored_certificates(*store, names, why)) return out.problem("store", why), true;
  // Reading a sealed key opens it: a fleet key that is not the fleet's fails here.
  for (const auto& name : names) {
    std::optional<StoredValue> key;
    if (!store->get(certificate_key(name, kPrivateKeyFile), key, why))
      return out.problem("store", store->where() + ": " + why), true;
    if (key) break;
  }
  out.ok("store", store->where() + ": " + std::to_string(names.size()) + " certificate" +
                      (names.size() == 1 ? "" : "s") + (names.empty() ? "" : ", their keys open with the fleet key"));
  return true;
}

int show_store(const ShowOptions& o) {
  std::string why;
  std::unique_ptr<Store> store = open_store(o.store, why);
  std::vector<std::string> names;
  if (!store || !stored_certificates(*store, names, why)) return error_line("%s", printable(why).c_str()), 1;
  const bool json = o.format == ShowFormat::kJson;
  JsonWriter w;
  if (json) w.begin_array();
  int status = 0;
  for (const auto& name : names) {
    std::optional<StoredValue> chain;
    std::optional<CertificateFacts> facts;
    if (!store->get(certificate_key(name, kCertificateFile), chain, why))
      why = "the store cannot be read: " + why;
    else if (!chain)
      why = "no pair in the store";
    else
      facts = read_certificate_facts(chain->value, why);
    if (!facts) status = 1;
    if (json) {
      w.begin_object().key("name").string(name);
      if (facts) {
        w.key("not_after").string(utc_seconds(facts->not_after)).key("serial").string(facts->serial);
        w.key("names").begin_array();
        for (const auto& n : facts->names) w.string(n);
        w.end_array();
      } else {
        w.key("problem").string(why);
      }
      w.end_object();
    } else if (facts) {
      std::printf("%s: valid until %s, serial %s\n", printable(name).c_str(), utc_minutes(facts->not_after).c_str(),
                  facts->serial.c_str());
    } else {
      error_line("%s: %s", printable(name).c_str(), printable(why).c_str());
    }
  }
  if (json) std::printf("%s\n", w.end_array().text().c_str());
  std::fflush(stdout);
  return status;
}

int run_store(const StoreCommandOptions& o) {
  if (o.verb == "migrate") return store_migrate(o);
  StoreOptions remembered;
  std::string why;
  const std::string path = config_dir() + "/store";
  if (!with_remembered_store(path, remembered, why)) return error_line("%s", printable(why).c_str()), 1;
  if (!remembered.url) return std::printf("no store remembered in %s\n", printable(path).c_str()), 0;
  std::printf("%s", printable(remembered_store_text(remembered)).c_str());
  return 0;
}

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
#include "storage/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "shared/stop.h"
#include "shared/text.h"
#include "storage/files.h"
#include "storage/lock.h"

namespace qvacme {
namespace {

constexpr size_t kMaxValueBytes = size_t{1} << 20;

// Files in the tree that are the store's own workings, never keys: the lock
// files, and the temporary files of a write that a crash left.
bool is_working_file(const std::string& name) {
  if (name == kLockFile) return true;
  if (name.rfind(".qvacme-", 0) == 0) return true;
  const size_t tmp = name.rfind(".tmp-");
  return tmp != std::string::npos && tmp + 5 < name.size() &&
         name.find_first_not_of("0123456789", tmp + 5) == std::string::npos;
}

int64_t revision_of(const struct stat& st) {
  // Mixed so that a new inode or a new change time gives a new value; kept
  // positive and never 0 (0 means "absent").
  uint64_t r = static_cast<uint64_t>(st.st_ino) * 0x9e3779b97f4a7c15ULL;
  r ^= static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  r &= 0x7fffffffffffffffULL;
  return r ? static_cast<int64_t>(r) : 1;
}

// So the renames outlast a crash; the files themselves were synced.
void sync_dir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

class FileStore : public Store {
 public:
  explicit FileStore(std::string root) : root_(std::move(root)) {}

  StoreTraits traits() const override { return {false, false, static_cast<int>(kMaxValueBytes)}; }
  std::string where() const override { return root_; }

  bool get(const std::string& key, std::optional<StoredValue>& value, std::string& why) override {
    value.reset();
    if (!valid(key, why)) return false;
    return read(path(key), value, why);
  }

  bool list(const std::string& prefix, bool with_values, std::vector<StoreEntry>& entries,
            std::string& why) override {
    entries.clear();
    // The deepest directory every key with this prefix is in.
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : prefix.substr(0, slash);
    if (!dir.empty() && !valid(dir, why)) return false;
    if (!walk(dir, prefix, with_values, entries, why)) return false;
    std::sort(entries.begin(), entries.end(), [](const StoreEntry& a, const StoreEntry& b) { return a.key < b.key; });
    return true;
  }

  WriteResult write(const std::vector<StoreChange>& changes, const std::vector<StoreExpect>& expect,
                    const StoreGuard* guard, std::string& why) override {
    std::set<std::string> seen;
    for (const StoreChange& c : changes) {
      if (!valid(c.key, why)) return WriteResult::kFailed;
      if (!seen.insert(c.key).second) {
        why = "key " + printable(c.key) + " changed twice in one write";
        return WriteResult::kFailed;
      }
      if (c.value.size() > kMaxValueBytes) {
        why = "key " + printable(c.key) + ": a value larger than 1 MiB";
        return WriteResult::kFailed;
      }
    }
    if (guard && !holds(*guard)) {
      why = "lock " + printable(guard->key) + " is no longer held: nothing written";
      return WriteResult::kLockLost;
    }
    for (const StoreExpect& e : expect) {
      std::optional<StoredValue> now;
      if (!valid(e.key, why) || !read(path(e.key), now, why, false)) return WriteResult::kFailed;
      if ((now ? now->mod_revision : 0) != e.mod_revision) {
        why = "key " + printable(e.key) + " changed since it was read: nothing written";
        return WriteResult::kChanged;
      }
    }
    why = apply(changes);
    if (why.empty()) return WriteResult::kWritten;
    return guard && says_lost_lock(why) ? WriteResult::kLockLost : WriteResult::kFailed;
  }

  LockResult try_lock(const std::string& name, int, HeldLock& lock, std::string& why) override {
    lock = HeldLock{};
    if (!valid(name, why)) return LockResult::kFailed;
    const std::lock_guard<std::mutex> hold(held_mutex_);
    if (held_.count(name)) {
      why = "lock " + printable(name) + " is held by this process";
      return LockResult::kBusy;
    }
    const std::string dir = path(name);
    if (std::string made = ready_dirs(dir); !made.empty()) {
      why = made;
      return LockResult::kFailed;
    }
    auto l = std::make_unique<StorageLock>();
    switch (l->acquire(dir)) {
      case StorageLock::Result::kHeld:
        break;
      case StorageLock::Result::kBusy:
        why = l->busy_text();
        return LockResult::kBusy;
      case StorageLock::Result::kUnavailable:
        why = "cannot lock " + dir + ": " + l->why();
        return LockResult::kFailed;
    }
    const int64_t id = ++next_id_;
    lock = HeldLock{name, name, id, id, 0};
    held_[name] = Held{id, std::move(l)};
    return LockResult::kHeld;
  }

  bool unlock(HeldLock& lock, std::string&) override {
    const std::lock_guard<std::mutex> hold(held_mutex_);
    const auto it = held_.find(lock.key);
    if (it != held_.end() && it->second.id == lock.lease) held_.erase(it);
    lock = HeldLock{};
    return true;
  }

  bool keep_alive(const HeldLock& lock, bool& lost, std::string& why) override {
    lost = !holds(StoreGuard::of(lock));
    if (lost) why = "lock " + printable(lock.name) + " is not held";
    return !lost;
  }

 private:
  struct Held {
    int64_t id = 0;
    std::unique_ptr<StorageLock> lock;
  };

  std::string path(const std::string& key) const { return root_ + "/" + key; }

  bool valid(const std::string& key, std::string& why) const {
    why = bad_store_key(key);
    if (why.empty() && is_working_file(key.substr(key.rfind('/') + 1)))
      why = "key " + printable(key) + ": a name the file store keeps for itself";
    return why.empty();
  }

  bool holds(const StoreGuard& g) const {
    const std::lock_guard<std::mutex> hold(held_mutex_);
    const auto it = held_.find(g.key);
    return it != held_.end() && it->second.id == g.lease && g.revision == g.lease;
  }

  // The file at p, absent when there is none. with_value false: only its revision.
  static bool read(const std::string& p, std::optional<StoredValue>& value, std::string& why,
                   bool with_value = true) {
    value.reset();
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
      why = p + ": " + denied_text(p, errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = p + ": not a regular file";
      return false;
    }
    StoredValue v;
    if (with_value) {
      std::optional<std::string> text = read_whole(p, why, kMaxValueBytes);
      if (!text) return false;
      v.value = std::move(*text);
    }
    v.mod_revision = v.create_revision = revision_of(st);
    value = std::move(v);
    return true;
  }

  bool walk(const std::string& dir, const std::string& prefix, bool with_values, std::vector<StoreEntry>& entries,
            std::string& why) const {
    const std::string full = dir.empty() ? root_ : path(dir);
    DIR* d = opendir(full.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
      why = full + ": " + denied_text(full, errno);
      return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
      if (name == "." || name == ".." || is_working_file(name) || !bad_store_key(name).empty()) continue;
      const std::string key = dir.empty() ? name : dir + "/" + name;
      // Only what can still lead to the prefix is entered.
      if (key.compare(0, std::min(key.size(), prefix.size()), prefix, 0, std::min(key.size(), prefix.size())) != 0)
        continue;
      struct stat st {};
      if (lstat(path(key).c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISDIR(st.st_mode)) {
        if (!walk(key, prefix, with_values, entries, why)) return false;
      } else if (S_ISREG(st.st_mode) && key.compare(0, prefix.size(), prefix) == 0) {
        StoreEntry entry{key, {}};
        std::optional<StoredValue> v;
        if (!read(path(key), v, why, with_values)) return false;
        if (!v) continue;
        entry.stored = std::move(*v);
        entries.push_back(std::move(entry));
      }
    }
    return true;
  }

  // The directories down to dir, each made 0700 when missing.
  std::string ready_dirs(const std::string& dir) const {
    for (size_t at = root_.size() + 1; at != std::string::npos && at <= dir.size();) {
      const size_t slash = dir.find('/', at);
      const std::string part = dir.substr(0, slash);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return part + ": " + denied_text(part, errno);
      at = slash == std::string::npos ? std::string::npos : slash + 1;
    }
    return "";
  }

  // Every new file beside its place first, then the renames in order, then
  // the deletes. A failed rename puts back what the ones before replaced
  // (kept as hard links until the end).
  std::string apply(const std::vector<StoreChange>& changes) const {
    struct Step {
      std::string target, temp, backup;
      bool had_old = false;
      bool renamed = false;
    };
    std::vector<Step> steps;
    std::string why;
    auto clean = [&steps](bool undo) {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (undo && it->renamed) {
          if (it->had_old)
            rename(it->backup.c_str(), it->target.c_str());
          else
            unlink(it->target.c_str());
        }
        if (!it->renamed) unlink(it->temp.c_str());
        if (it->had_old) unlink(it->backup.c_str());
      }
    };
    const std::string stamp = std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffff);
    for (const StoreChange& c : changes) {
      if (c.kind != StoreChange::Kind::kPut) continue;
      Step s;
      s.target = path(c.key);
      const size_t slash = s.target.rfind('/');
      const std::string dir = s.target.substr(0, slash), name = s.target.substr(slash + 1);
      s.temp = dir + "/.qvacme-new-" + stamp + "-" + name;
      s.backup = dir + "/.qvacme-old-" + stamp + "-" + name;
      if (!(why = ready_dirs(dir)).empty() || !(why = write_new(s.temp, c.value, 0600)).empty()) {
        clean(false);
        return why;
      }
      if (link(s.target.c_str(), s.backup.c_str()) == 0) {
        s.had_old = true;
      } else if (errno != ENOENT) {
        why = s.backup + ": " + denied_text(s.backup, errno);
        unlink(s.temp.c_str());
        clean(false);
        return why;
      }
      steps.push_back(std::move(s));
    }
    for (Step& s : steps) {
      if (rename(s.temp.c_str(), s.target.c_str()) != 0) {
        why = s.target + ": " + denied_text(s.target, errno);
        clean(true);
        return why;
      }
      s.renamed = true;
    }
    std::set<std::string> dirs;
    for (const Step& s : steps) dirs.insert(s.target.substr(0, s.target.rfind('/')));
    for (const std::string& d : dirs) sync_dir(d);
    clean(false);
    for (const StoreChange& c : changes) {
      if (c.kind != StoreChange::Kind::kDelete) continue;
      const std::string p = path(c.key);
      struct stat st {};
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p + ": a directory, not a value";
      if (unlink(p.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return p + ": " + denied_text(p, errno);
    }
    return "";
  }

  std::string root_;
  // Locks are taken, checked and given up from several threads (a lease
  // keeper, renewals at once).
  mutable std::mutex held_mutex_;
  std::map<std::string, Held> held_;
  int64_t next_id_ = 0;
};

}  // namespace

std::unique_ptr<Store> open_file_store(const std::string& root, std::string& why) {
  std::string r = absolute_path(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  why = untrusted_directory(r);
  if (!why.empty()) return nullptr;
  return std::make_unique<FileStore>(r);
}

}  // namespace qvacme

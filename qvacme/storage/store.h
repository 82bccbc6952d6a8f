// SPDX-License-Identifier: Apache-2.0
// Where qvacme keeps its state: a store of keys ("certs/example.org/
// certificate.pem") and values, with locks. Two back-ends: a directory tree
// (file_store.h), which one host owns, and an etcd cluster (etcd_store.h),
// which many hosts share. Commands go through this interface only.
//
// The rules a caller relies on, whatever the back-end:
//   1. write() applies all of its puts and deletes, or none of them; a reader
//      sees the values from before or those from after, never a mix.
//   2. A lock is held until unlock(), or until its lease lapses (the holder
//      paused, died or lost the store for longer than the lock's time to
//      live). So after taking a lock, look at the state again: another
//      holder may have done the work meanwhile.
//   3. Every write that must not come from a host that lost its lock carries
//      the lock's Guard; the store refuses it (kLockLost) unless the lock key
//      still exists with the lease and revision of that lock.
//   4. Errors are one line in why, naming what failed and where; nothing is
//      thrown. Nothing here logs, and no credential reaches why.
//   5. One Store serves one thread at a time, but for keep_alive(), which
//      any thread may call while another uses the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvacme {

// A value as read, with the store's revisions of its key: mod_revision
// changes with every write of the key (an Expect compares it), create_revision
// with every creation. 0 never names a revision that exists.
struct StoredValue {
  std::string value;
  int64_t mod_revision = 0;
  int64_t create_revision = 0;
};

struct StoreEntry {
  std::string key;
  StoredValue stored;  // value empty when list() was asked for keys only
};

// One change of a write: put value at key, or delete key (a missing key is
// no error).
struct StoreChange {
  enum class Kind { kPut, kDelete };
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;
  static StoreChange put(std::string key, std::string value) {
    return {Kind::kPut, std::move(key), std::move(value)};
  }
  static StoreChange remove(std::string key) { return {Kind::kDelete, std::move(key), {}}; }
};

// A condition of a write on one key: it still has mod_revision (0: the key
// must be absent). For "write only if nobody wrote since I read".
struct StoreExpect {
  std::string key;
  int64_t mod_revision = 0;
};

// A lock as held. key is the lock's own key in the store (under "locks/");
// lease and revision (the key's create revision) tell this holding from any
// later one of the same name.
struct HeldLock {
  std::string name;
  std::string key;
  int64_t lease = 0;
  int64_t revision = 0;
  int ttl_seconds = 0;
  bool held() const { return revision != 0; }
};

// The fence of a write: the lock still exists as held.
struct StoreGuard {
  std::string key;
  int64_t lease = 0;
  int64_t revision = 0;
  static StoreGuard of(const HeldLock& lock) { return {lock.key, lock.lease, lock.revision}; }
};

enum class WriteResult {
  kWritten,
  kLockLost,  // the guard's lock is gone or held by another: nothing written
  kChanged,   // an Expect did not hold: nothing written
  kFailed,    // why says; the write may or may not have been applied when
              // the store stopped answering midway (a time-out)
};

enum class LockResult { kHeld, kBusy, kFailed };

// What a back-end can do, for callers that must tell them apart (a warning,
// a test) without testing for a name.
struct StoreTraits {
  bool shared = false;      // several hosts see the same state
  bool encrypts = false;    // secrets are sealed before they are stored
  int max_value_bytes = 0;  // the largest value a put may carry
};

class Store {
 public:
  virtual ~Store() = default;

  virtual StoreTraits traits() const = 0;
  // Where the store is, for messages: "etcd://127.0.0.1:2379/qvacme",
  // "/var/lib/qvacme"; never a credential.
  virtual std::string where() const = 0;

  // The value at key: true with value set, or with value nullopt when the
  // key is absent; false with why when the store could not say.
  virtual bool get(const std::string& key, std::optional<StoredValue>& value, std::string& why) = 0;

  // Every key that starts with prefix ("" for all, "certs/" for one
  // level and below), sorted; with their values when with_values.
  virtual bool list(const std::string& prefix, bool with_values, std::vector<StoreEntry>& entries,
                    std::string& why) = 0;

  // All changes at once, or none (rule 1), when guard (if given) and every
  // expect hold. A key may appear in one change only.
  virtual WriteResult write(const std::vector<StoreChange>& changes, const std::vector<StoreExpect>& expect,
                            const StoreGuard* guard, std::string& why) = 0;

  // One try: kHeld with lock filled, kBusy while another holds name (a
  // store key: "example.org", "accounts/host/contact").
  virtual LockResult try_lock(const std::string& name, int ttl_seconds, HeldLock& lock, std::string& why) = 0;
  // try_lock until held, for at most wait_seconds, ending early at a stop
  // signal (kFailed, why says which) or a failure; kBusy when time ran out.
  virtual LockResult lock(const std::string& name, int ttl_seconds, int wait_seconds, HeldLock& lock,
                          std::string& why) = 0;
  // Gives the lock up (and its lease). Unlocking a lock that lapsed is no
  // error. lock is cleared either way.
  virtual bool unlock(HeldLock& lock, std::string& why) = 0;
  // Renews the lock's lease for another ttl_seconds. False with why when it
  // could not, and with lost set when the lease is gone for good (then the
  // lock is lost: stop writing).
  virtual bool keep_alive(const HeldLock& lock, bool& lost, std::string& why) = 0;

  // Shorthands over write().
  WriteResult put(const std::string& key, const std::string& value, const StoreGuard* guard, std::string& why) {
    return write({StoreChange::put(key, value)}, {}, guard, why);
  }
  WriteResult remove(const std::string& key, const StoreGuard* guard, std::string& why) {
    return write({StoreChange::remove(key)}, {}, guard, why);
  }
};

// Why key may not name a value in a store, or "": a relative path of
// components made of letters, digits and "._-@*+=,", none of them "." or
// "..", no empty component, at most 512 bytes. Both back-ends hold to it, so
// a tree can move between them.
std::string bad_store_key(const std::string& key);

}  // namespace qvacme

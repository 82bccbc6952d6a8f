// SPDX-License-Identifier: Apache-2.0
#include "storage/store.h"

#include <cctype>

#include "shared/stop.h"
#include "shared/text.h"

namespace qvacme {

std::string bad_store_key(const std::string& key) {
  const std::string shown = "key " + printable(key) + ": ";
  if (key.empty()) return "an empty key";
  if (key.size() > 512) return "a key longer than 512 bytes";
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string part = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty()) return shown + "an empty component";
    if (part == "." || part == "..") return shown + "a component " + part;
    for (const char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("._-@*+=,").find(c) == std::string::npos)
        return shown + "a character other than letters, digits and ._-@*+=,";
    if (slash == std::string::npos) return "";
    start = slash + 1;
  }
}

LockResult Store::lock(const std::string& name, int ttl_seconds, int wait_seconds, HeldLock& lock, std::string& why) {
  LockResult last = LockResult::kBusy;
  const Polled p = poll_until(wait_seconds, 1, [&] {
    last = try_lock(name, ttl_seconds, lock, why);
    return last == LockResult::kHeld ? Look::kThere : last == LockResult::kBusy ? Look::kNotYet : Look::kFailed;
  });
  if (p == Polled::kThere) return LockResult::kHeld;
  if (p == Polled::kStopped) {
    if (last == LockResult::kHeld) unlock(lock, why);
    lock = HeldLock{};
    why = "waiting for lock " + printable(name) + ": interrupted by signal " + std::to_string(stop_signal());
    return LockResult::kFailed;
  }
  if (p == Polled::kTimedOut) why += " (waited " + std::to_string(wait_seconds) + " s)";
  return last;
}

}  // namespace qvacme

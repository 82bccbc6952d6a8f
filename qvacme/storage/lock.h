// SPDX-License-Identifier: Apache-2.0
// The lock that keeps two qvacme runs off one storage directory: a POSIX
// record lock (fcntl F_SETLK) on DIR/qvacme.lock, which the kernel drops
// when the process ends, however it ends, and which NFSv4 servers hold for
// all their clients, so runs on several machines sharing the storage
// exclude each other too.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvacme {

constexpr char kLockFile[] = "qvacme.lock";

class StorageLock {
 public:
  enum class Result { kHeld, kBusy, kUnavailable };

  StorageLock() = default;
  ~StorageLock();
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  // Tries once, without waiting. kBusy: another process holds it (holder()
  // is its pid when the system can tell, else 0). kUnavailable: the lock
  // file could not be opened (a symbolic link is not) or locked (why());
  // the run then does nothing in dir.
  Result acquire(const std::string& dir);

  pid_t holder() const { return holder_; }
  const std::string& why() const { return why_; }
  // "another qvacme run holds DIR/qvacme.lock (pid 42)"
  std::string busy_text() const;
  // acquire for a command that cannot go on without the lock: "" once held,
  // else its one line (busy_text, or "cannot lock the storage directory: ...").
  std::string hold(const std::string& dir);

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
  std::string path_;
  std::string why_;
};

}  // namespace qvacme

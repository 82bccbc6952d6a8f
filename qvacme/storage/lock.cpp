// SPDX-License-Identifier: Apache-2.0
#include "storage/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvacme {

StorageLock::~StorageLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

StorageLock::Result StorageLock::acquire(const std::string& dir) {
  path_ = dir + "/" + kLockFile;
  // Close-on-exec: a hook must not keep the file open, though the lock
  // itself belongs to this process alone and is never inherited.
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // O_NOFOLLOW: a link, dangling or not, is never the lock file.
    why_ = path_ + ": " + (errno == ELOOP ? "a symbolic link, not a lock file" : std::strerror(errno));
    return Result::kUnavailable;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start, length 0: the whole file
  if (fcntl(fd, F_SETLK, &whole) == 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    return Result::kHeld;
  }
  const int e = errno;
  if (e == EACCES || e == EAGAIN) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    holder_ = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
    close(fd);
    return Result::kBusy;
  }
  why_ = path_ + ": cannot lock: " + std::strerror(e);
  close(fd);
  return Result::kUnavailable;
}

std::string StorageLock::busy_text() const {
  return "another qvacme run holds " + path_ + (holder_ > 0 ? " (pid " + std::to_string(holder_) + ")" : "");
}

std::string StorageLock::hold(const std::string& dir) {
  switch (acquire(dir)) {
    case Result::kHeld: return "";
    case Result::kBusy: return busy_text();
    case Result::kUnavailable: break;
  }
  return "cannot lock the storage directory: " + why_;
}

}  // namespace qvacme

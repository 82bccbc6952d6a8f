// SPDX-License-Identifier: Apache-2.0
#include "base/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quivarel {

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadableFile::fail(int err) {
  error_ = err;
  reason_ = std::strerror(err);
  return false;
}

bool ReadableFile::fail_too_large() {
  char text[48];
  if (max_size_ % (1u << 20) == 0)
    std::snprintf(text, sizeof text, "larger than %zu MiB", max_size_ >> 20);
  else if (max_size_ % (1u << 10) == 0)
    std::snprintf(text, sizeof text, "larger than %zu KiB", max_size_ >> 10);
  else
    std::snprintf(text, sizeof text, "larger than %zu bytes", max_size_);
  error_ = 0;
  reason_ = text;
  return false;
}

bool ReadableFile::open(const char *path, std::size_t max_size) {
  max_size_ = max_size;
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
  // It has no effect on reading a regular file.
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) return fail(errno);
  if (::fstat(fd_, &st_) != 0) return fail(errno);
  if (!S_ISREG(st_.st_mode)) {
    error_ = 0;
    reason_ = "is not a regular file";
    return false;
  }
  if (st_.st_size > 0 && (unsigned long long)st_.st_size > max_size_) return fail_too_large();
  return true;
}

bool ReadableFile::read_all(std::string &out) {
  // Sized from fstat, so a file that keeps its size is read without moving
  // the buffer; files whose size is not known beforehand (st_size 0 under
  // /proc) grow it up to one byte past the cap.
  std::size_t known = st_.st_size > 0 ? (std::size_t)st_.st_size : 4096;
  out.assign((known < max_size_ ? known : max_size_) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_size_) return fail_too_large();
      out.resize(out.size() * 2 < max_size_ + 1 ? out.size() * 2 : max_size_ + 1);
    }
    ssize_t n = ::read(fd_, &out[used], out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    used += (std::size_t)n;
  }
  if (used > max_size_) return fail_too_large();
  out.resize(used);
  return true;
}

bool read_regular_file(const char *path, std::size_t max_size, std::string &out,
                       std::string &why) {
  ReadableFile f;
  if (f.open(path, max_size) && f.read_all(out)) return true;
  why = f.reason();
  return false;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// Reading whole files named from outside: only regular files, without
// blocking on a FIFO and without reading past a size cap.
#ifndef QUIVAREL_BASE_FILE_READ_H_
#define QUIVAREL_BASE_FILE_READ_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace quivarel {

// A regular file open for reading, closed by the destructor. reason() says
// why a step failed: the errno text, "is not a regular file" or
// "larger than 64 KiB"; error() is the errno of a failed open or read, else 0.
class ReadableFile {
 public:
  ReadableFile() = default;
  ~ReadableFile();
  ReadableFile(const ReadableFile &) = delete;
  ReadableFile &operator=(const ReadableFile &) = delete;

  // Opens path and checks that it is a regular file of at most max_size bytes.
  bool open(const char *path, std::size_t max_size);
  // Replaces out with the whole file; fails when it has grown past the cap.
  bool read_all(std::string &out);

  int fd() const { return fd_; }
  const struct stat &status() const { return st_; }
  int error() const { return error_; }
  const std::string &reason() const { return reason_; }

 private:
  bool fail(int err);
  bool fail_too_large();
  int fd_ = -1;
  std::size_t max_size_ = 0;
  struct stat st_ {};
  int error_ = 0;
  std::string reason_;
};

// Open and read in one step: true with the bytes in out, else false with why.
bool read_regular_file(const char *path, std::size_t max_size, std::string &out,
                       std::string &why);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_FILE_READ_H_

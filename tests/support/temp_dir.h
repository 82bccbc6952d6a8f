// SPDX-License-Identifier: Apache-2.0
// A fresh directory under /tmp, removed with everything in it at the end.
#ifndef QVTEST_SUPPORT_TEMP_DIR_H_
#define QVTEST_SUPPORT_TEMP_DIR_H_

#include <string>
#include <vector>

namespace qvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
// Permission bits of path, or -1 when it does not exist.
int file_mode(const std::string &path);
// The names in the directory path but "." and "..", sorted; none when it
// cannot be read.
std::vector<std::string> names_in(const std::string &path);

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_TEMP_DIR_H_

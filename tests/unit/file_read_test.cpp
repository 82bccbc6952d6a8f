// SPDX-License-Identifier: Apache-2.0
#include "base/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using qvtest::TempDir;

TEST(FileReadTest, ReadsRegularFilesUpToTheCap) {
  TempDir dir;
  qvtest::write_file(dir.file("cap"), std::string(1000, 'a'));
  qvtest::write_file(dir.file("over"), std::string(1001, 'b'));
  qvtest::write_file(dir.file("empty"), "");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    std::size_t cap;
    bool ok;
    std::string result;  // the bytes, or the reason
  } cases[] = {
      {dir.file("cap"), 1000, true, std::string(1000, 'a')},  // just fits
      {dir.file("over"), 1000, false, "larger than 1000 bytes"},
      {dir.file("over"), 1024, true, std::string(1001, 'b')},
      {dir.file("cap"), 999, false, "larger than 999 bytes"},
      {dir.file("empty"), 16, true, ""},
      {dir.file("fifo"), 16, false, "is not a regular file"},
      {dir.path(), 16, false, "is not a regular file"},
      {dir.file("missing"), 16, false, "No such file or directory"},
      {dir.file("cap"), 2 << 10, true, std::string(1000, 'a')},
  };
  for (const auto &c : cases) {
    std::string out, why;
    EXPECT_EQ(quivarel::read_regular_file(c.path.c_str(), c.cap, out, why), c.ok) << c.path;
    EXPECT_EQ(c.ok ? out : why, c.result) << c.path << " cap " << c.cap;
  }
}

TEST(FileReadTest, FilesThatReportNoSizeAreReadToTheEndOrTheCap) {
  // /proc files are regular and report size 0.
  std::string out, why;
  ASSERT_TRUE(quivarel::read_regular_file("/proc/self/cmdline", 1 << 20, out, why)) << why;
  EXPECT_EQ(out, qvtest::read_file("/proc/self/cmdline"));
  ASSERT_TRUE(quivarel::read_regular_file("/proc/self/maps", 1 << 20, out, why)) << why;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_FALSE(quivarel::read_regular_file("/proc/self/maps", 100, out, why));
  EXPECT_EQ(why, "larger than 100 bytes");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "base/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using quivarel::StoreFailure;
using quivarel::write_files;
using qvtest::TempDir;

constexpr uid_t kNobody = 65534;

// When the earlier files may not be linked (an ordinary user and files of
// another owner under protected hard links, as on file systems without hard
// links at all), a failed second rename still puts the first file back, from
// a copy.
TEST(StorageTest, EarlierFileIsPutBackFromACopyWhenItCannotBeLinked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  std::ifstream knob("/proc/sys/fs/protected_hardlinks");
  int protected_links = 0;
  if (!(knob >> protected_links) || protected_links != 1)
    GTEST_SKIP() << "hard links are not protected here";
  TempDir dir;
  const std::string store = dir.file("store");
  ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
  qvtest::write_file(store + "/certificate.pem", "old chain");
  ASSERT_EQ(chmod((store + "/certificate.pem").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((store + "/private.key").c_str(), 0700), 0);  // refuses the rename
  ASSERT_EQ(chown(store.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  int rc;
  StoreFailure why;
  ASSERT_EQ(setegid(kNobody), 0);
  ASSERT_EQ(seteuid(kNobody), 0);
  rc = write_files(store.c_str(), {{"certificate.pem", "new chain", false}, {"private.key", "new key", true}},
                   &why);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);

  EXPECT_EQ(rc, -1);
  ASSERT_NE(why.name, nullptr);
  EXPECT_STREQ(why.name, "private.key");
  EXPECT_EQ(why.not_restored, nullptr);
  EXPECT_EQ(qvtest::read_file(store + "/certificate.pem"), "old chain");
  EXPECT_EQ(qvtest::file_mode(store + "/certificate.pem"), 0644);
}

// A name that is a symbolic link is written through: the target gets the new
// bytes (its temporary file and backup beside it), and the link stays. A
// pair in which one name is a link is still undone as a whole.
TEST(StorageTest, WritesThroughSymbolicLinks) {
  TempDir dir;
  const std::string store = dir.file("store"), shared = dir.file("shared");
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  qvtest::write_file(shared + "/chain.pem", "old chain");
  ASSERT_EQ(symlink((shared + "/chain.pem").c_str(), (store + "/certificate.pem").c_str()), 0);
  // A relative link, through a second link.
  qvtest::write_file(shared + "/key.pem", "old key");
  ASSERT_EQ(symlink("key.pem", (shared + "/key-link.pem").c_str()), 0);
  ASSERT_EQ(symlink((shared + "/key-link.pem").c_str(), (store + "/private.key").c_str()), 0);

  ASSERT_EQ(write_files(store.c_str(),
                        {{"certificate.pem", "new chain", false}, {"private.key", "new key", true}}),
            0);
  struct stat st;
  for (const char *name : {"certificate.pem", "private.key"}) {
    ASSERT_EQ(lstat((store + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(qvtest::read_file(shared + "/chain.pem"), "new chain");
  EXPECT_EQ(qvtest::read_file(shared + "/key.pem"), "new key");
  EXPECT_EQ(qvtest::file_mode(shared + "/key.pem"), 0600);
  EXPECT_EQ(qvtest::names_in(shared), (std::vector<std::string>{"chain.pem", "key-link.pem", "key.pem"}));
  EXPECT_EQ(qvtest::names_in(store), (std::vector<std::string>{"certificate.pem", "private.key"}));

  // The second rename fails (a directory where the file goes): the target
  // of the first is put back, and the link is still there.
  ASSERT_EQ(mkdir((store + "/other.key").c_str(), 0700), 0);
  StoreFailure why;
  EXPECT_EQ(write_files(store.c_str(),
                        {{"certificate.pem", "newer chain", false}, {"other.key", "x", true}}, &why),
            -1);
  EXPECT_STREQ(why.name, "other.key");
  EXPECT_EQ(why.not_restored, nullptr);
  EXPECT_EQ(qvtest::read_file(shared + "/chain.pem"), "new chain");
  ASSERT_EQ(lstat((store + "/certificate.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qvtest::names_in(shared), (std::vector<std::string>{"chain.pem", "key-link.pem", "key.pem"}));

  // A link to a file not made yet: the file is made where the link leads.
  ASSERT_EQ(symlink((shared + "/first.pem").c_str(), (store + "/first").c_str()), 0);
  ASSERT_EQ(write_files(store.c_str(), {{"first", "data", false}}), 0);
  ASSERT_EQ(lstat((store + "/first").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(qvtest::read_file(shared + "/first.pem"), "data");

  // A loop leads nowhere: the link itself is replaced.
  ASSERT_EQ(symlink((store + "/loop").c_str(), (store + "/loop").c_str()), 0);
  ASSERT_EQ(write_files(store.c_str(), {{"loop", "data", false}}), 0);
  ASSERT_EQ(lstat((store + "/loop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(StorageTest, SplitPath) {
  const struct {
    const char *path, *dir, *name;
  } cases[] = {
      {"account.key", ".", "account.key"},
      {"a/account.key", "a", "account.key"},
      {"/var/lib/a/k", "/var/lib/a", "k"},
      {"/k", "/", "k"},
      {"//k", "/", "k"},
      {"a//k", "a", "k"},
      {"a/", "a", ""},
      {"", ".", ""},
  };
  for (const auto &c : cases) {
    std::string dir, name;
    quivarel::split_path(c.path, dir, name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

// A file that is there already is left exactly as it is, and no temporary
// file stays behind either way.
TEST(StorageTest, CreateFileOnceNeverReplaces) {
  TempDir dir;
  const std::string path = dir.file("key");
  ASSERT_EQ(quivarel::create_file_once(path.c_str(), "first", true), 0);
  EXPECT_EQ(qvtest::read_file(path), "first");
  EXPECT_EQ(qvtest::file_mode(path), 0600);
  EXPECT_EQ(quivarel::create_file_once(path.c_str(), "second", true), EEXIST);
  EXPECT_EQ(qvtest::read_file(path), "first");
  EXPECT_EQ(quivarel::create_file_once(dir.file("none/key").c_str(), "x", true), ENOENT);
  EXPECT_EQ(qvtest::names_in(dir.path()), std::vector<std::string>{"key"});
}

TEST(StorageTest, MakeParentDirs) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0755), 0);
  qvtest::write_file(dir.file("file"), "x");
  std::string failed;
  ASSERT_EQ(quivarel::make_parent_dirs(dir.file("open/a//b/key").c_str(), failed), 0);
  EXPECT_EQ(qvtest::file_mode(dir.file("open")), 0755);  // existing: left as it was
  EXPECT_EQ(qvtest::file_mode(dir.file("open/a")), 0700);
  EXPECT_EQ(qvtest::file_mode(dir.file("open/a/b")), 0700);
  EXPECT_EQ(qvtest::file_mode(dir.file("open/a/b/key")), -1);  // the last part is the file's
  EXPECT_EQ(quivarel::make_parent_dirs("key", failed), 0);
  EXPECT_EQ(quivarel::make_parent_dirs(dir.file("file/x/key").c_str(), failed), ENOTDIR);
  EXPECT_EQ(failed, dir.file("file"));
}

}  // namespace

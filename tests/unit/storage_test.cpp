#include "base/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

}  // namespace

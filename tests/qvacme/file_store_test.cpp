// SPDX-License-Identifier: Apache-2.0
// The file store: keys as files under a root, writes of several keys, the
// directory locks, and sealing over it.
#include "storage/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/lock.h"
#include "storage/mounts.h"
#include "storage/sealed.h"
#include "support/temp_dir.h"

namespace {

using qvacme::HeldLock;
using qvacme::LockResult;
using qvacme::Store;
using qvacme::StoreChange;
using qvacme::StoreGuard;
using qvacme::WriteResult;
using qvtest::read_file;
using qvtest::write_file;

class FileStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    std::string why;
    store_ = qvacme::open_file_store(dir_.path(), why);
    ASSERT_TRUE(store_) << why;
  }
  std::string value(const std::string& key) {
    std::optional<qvacme::StoredValue> v;
    std::string why;
    EXPECT_TRUE(store_->get(key, v, why)) << why;
    return v ? v->value : "<absent>";
  }

  qvtest::TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Keys are today's files: what is there reads as keys, what is written is a
// file there, and the store's own working files are never keys.
TEST_F(FileStoreTest, KeysAreFiles) {
  ASSERT_EQ(mkdir(dir_.file("example.org").c_str(), 0700), 0);
  write_file(dir_.file("example.org/certificate.pem"), "chain");
  write_file(dir_.file("example.org/qvacme.lock"), "");
  write_file(dir_.file("example.org/private.key.tmp-123"), "half");
  write_file(dir_.file("example.org/.qvacme-new-1-2-private.key"), "half");
  write_file(dir_.file("example.net"), "a file beside");
  std::string why;
  EXPECT_EQ(value("example.org/certificate.pem"), "chain");
  ASSERT_EQ(store_->put("example.org/private.key", "key", nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(read_file(dir_.file("example.org/private.key")), "key");
  EXPECT_EQ(qvtest::file_mode(dir_.file("example.org/private.key")), 0600);
  ASSERT_EQ(store_->put("accounts/ca/me/account.key", "k", nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(qvtest::file_mode(dir_.file("accounts/ca")), 0700);

  std::vector<qvacme::StoreEntry> entries;
  ASSERT_TRUE(store_->list("example.", true, entries, why)) << why;
  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"example.net", "example.org/certificate.pem", "example.org/private.key"}));
  EXPECT_EQ(entries[2].stored.value, "key");
  ASSERT_TRUE(store_->list("", false, entries, why)) << why;
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].key, "accounts/ca/me/account.key");
  EXPECT_EQ(entries[0].stored.value, "");

  for (const char* bad : {"../x", "example.org/qvacme.lock", "a//b", "/abs", "x/file.tmp-42"}) {
    EXPECT_EQ(store_->put(bad, "v", nullptr, why), WriteResult::kFailed) << bad;
    EXPECT_FALSE(why.empty());
  }
  ASSERT_EQ(store_->remove("example.net", nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(value("example.net"), "<absent>");
  EXPECT_EQ(store_->remove("example.net", nullptr, why), WriteResult::kWritten) << why;
}

// A write that cannot put one of its keys changes none of them.
TEST_F(FileStoreTest, FailedWriteChangesNothing) {
  std::string why;
  ASSERT_EQ(store_->write({StoreChange::put("c/certificate.pem", "old chain"), StoreChange::put("c/private.key", "old key")},
                          {}, nullptr, why),
            WriteResult::kWritten)
      << why;
  // A directory where the key's file should be: its place cannot be taken.
  ASSERT_EQ(mkdir(dir_.file("c/private.key.d").c_str(), 0700), 0);
  ASSERT_EQ(rename(dir_.file("c/private.key").c_str(), dir_.file("c/saved").c_str()), 0);
  ASSERT_EQ(rename(dir_.file("c/private.key.d").c_str(), dir_.file("c/private.key").c_str()), 0);
  write_file(dir_.file("c/private.key/inside"), "x");
  EXPECT_EQ(store_->write({StoreChange::put("c/certificate.pem", "new chain"), StoreChange::put("c/private.key", "new key")},
                          {}, nullptr, why),
            WriteResult::kFailed);
  EXPECT_NE(why.find("c/"), std::string::npos) << why;
  EXPECT_EQ(value("c/certificate.pem"), "old chain");
  EXPECT_EQ(qvtest::names_in(dir_.file("c")), (std::vector<std::string>{"certificate.pem", "private.key", "saved"}))
      << "a working file left behind";
}

TEST_F(FileStoreTest, ExpectComparesTheFileAsRead) {
  std::string why;
  ASSERT_EQ(store_->put("s", "1", nullptr, why), WriteResult::kWritten) << why;
  std::optional<qvacme::StoredValue> read;
  ASSERT_TRUE(store_->get("s", read, why) && read) << why;
  EXPECT_EQ(store_->write({StoreChange::put("s", "2")}, {{"s", read->mod_revision}}, nullptr, why),
            WriteResult::kWritten)
      << why;
  EXPECT_EQ(store_->write({StoreChange::put("s", "3")}, {{"s", read->mod_revision}}, nullptr, why),
            WriteResult::kChanged);
  EXPECT_EQ(value("s"), "2");
  EXPECT_EQ(store_->write({StoreChange::put("n", "x")}, {{"n", 0}}, nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(store_->write({StoreChange::put("n", "y")}, {{"n", 0}}, nullptr, why), WriteResult::kChanged);
}

// A lock is the directory's StorageLock: another process holding it makes
// the store busy, its end frees the lock, and a guard holds only while the
// lock is this store's.
TEST_F(FileStoreTest, LocksAreTheDirectoryLocks) {
  std::string why;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  ASSERT_EQ(mkdir(dir_.file("example.org").c_str(), 0700), 0);
  const pid_t child = fork();
  if (child == 0) {
    qvacme::StorageLock l;
    char c = l.acquire(dir_.file("example.org")) == qvacme::StorageLock::Result::kHeld ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  HeldLock lock;
  EXPECT_EQ(store_->try_lock("example.org", 30, lock, why), LockResult::kBusy);
  EXPECT_NE(why.find(std::to_string(child)), std::string::npos) << why;
  // The child lets go: lock() waits for that.
  ASSERT_EQ(write(release[1], "x", 1), 1);
  ASSERT_EQ(store_->lock("example.org", 30, 60, lock, why), LockResult::kHeld) << why;
  int status = 0;
  waitpid(child, &status, 0);
  HeldLock again;
  EXPECT_EQ(store_->try_lock("example.org", 30, again, why), LockResult::kBusy);
  const StoreGuard g = StoreGuard::of(lock);
  EXPECT_EQ(store_->put("example.org/certificate.pem", "c", &g, why), WriteResult::kWritten) << why;
  bool lost = true;
  EXPECT_TRUE(store_->keep_alive(lock, lost, why));
  HeldLock copy = lock;
  ASSERT_TRUE(store_->unlock(copy, why));
  EXPECT_EQ(store_->put("example.org/certificate.pem", "late", &g, why), WriteResult::kLockLost);
  EXPECT_FALSE(store_->keep_alive(lock, lost, why));
  EXPECT_TRUE(lost);
  EXPECT_EQ(value("example.org/certificate.pem"), "c");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Over the sealing store the file holds no key, and a key stored in the
// clear is refused rather than used.
TEST_F(FileStoreTest, SealedSecrets) {
  std::string why;
  const auto fleet = qvacme::FleetKey::from_text(std::string(64, 'a'), why);
  ASSERT_TRUE(fleet) << why;
  auto sealed = qvacme::sealing_store(std::move(store_), *fleet);
  EXPECT_TRUE(sealed->traits().encrypts);
  ASSERT_EQ(sealed->write({StoreChange::put("c/certificate.pem", "CHAIN"), StoreChange::put("c/private.key", "SECRET")},
                          {}, nullptr, why),
            WriteResult::kWritten)
      << why;
  EXPECT_EQ(read_file(dir_.file("c/certificate.pem")), "CHAIN");
  const std::string raw = read_file(dir_.file("c/private.key"));
  EXPECT_EQ(raw.find("SECRET"), std::string::npos);
  EXPECT_TRUE(qvacme::is_sealed(raw));
  std::optional<qvacme::StoredValue> v;
  ASSERT_TRUE(sealed->get("c/private.key", v, why) && v) << why;
  EXPECT_EQ(v->value, "SECRET");
  std::vector<qvacme::StoreEntry> entries;
  ASSERT_TRUE(sealed->list("c/", true, entries, why)) << why;
  EXPECT_EQ(entries.at(1).stored.value, "SECRET");
  write_file(dir_.file("c/private.key"), "SECRET IN THE CLEAR");
  EXPECT_FALSE(sealed->get("c/private.key", v, why));
  EXPECT_NE(why.find("not a sealed value"), std::string::npos) << why;
  EXPECT_FALSE(sealed->list("c/", true, entries, why));
  write_file(dir_.file("c/other.key"), raw);
  EXPECT_FALSE(sealed->get("c/other.key", v, why));
  EXPECT_NE(why.find("does not open"), std::string::npos) << why;
}

TEST(FileStore, UntrustedRoot) {
  qvtest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string why;
  EXPECT_FALSE(qvacme::open_file_store(dir.path(), why));
  EXPECT_NE(why.find("not trusted"), std::string::npos) << why;
  EXPECT_FALSE(qvacme::open_file_store(dir.file("missing"), why));
}

// Which mounts make the directory lock host-local, from mount tables as the
// kernel writes them.
TEST(FileStore, HostLocalLocks) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /srv rw,relatime shared:20 - nfs4 nas:/export rw,vers=4.2,hard,proto=tcp,local_lock=none,addr=10.0.0.2\n"
      "41 22 0:41 / /srv/local rw,relatime - nfs4 nas:/other rw,vers=4.2,local_lock=posix,addr=10.0.0.2\n"
      "42 22 0:42 / /mnt/v3 rw - nfs nas:/v3 rw,vers=3,nolock,proto=tcp,local_lock=all\n"
      "43 22 0:43 / /mnt/flock rw - nfs4 nas:/f rw,vers=4.1,local_lock=flock\n"
      "44 22 0:44 / /mnt/with\\040space rw - nfs4 nas:/s rw,local_lock=all\n"
      "45 22 0:45 / /srv/local/tmp rw - tmpfs tmpfs rw\n"
      "46 22 0:46 / /mnt/short rw - nfs4\n"
      "47 40 0:47 / /srv rw - nfs4 nas:/again rw,local_lock=all\n";
  struct Case {
    const char* dir;
    const char* says;  // "" for a lock that spans the hosts
  };
  const Case cases[] = {
      {"/var/lib/qvacme", ""},
      {"/srv2/x", ""},  // not under /srv: a prefix of the name is not a parent
      {"/srv/local", "/srv/local is on an NFS mount (nas:/other at /srv/local) with local_lock=posix"},
      {"/srv/local/a/b", "with local_lock=posix"},
      {"/srv/local/tmp/q", ""},  // a mount below, of its own
      {"/mnt/v3/q", "with nolock"},
      {"/mnt/flock/q", ""},  // flock locks only: fcntl locks still go to the server
      {"/mnt/with space/q", "at /mnt/with space) with local_lock=all"},
      {"/mnt/short/q", ""},  // a line cut short is no mount
      {"/srv/q", "(nas:/again at /srv) with local_lock=all"},  // the later mount on /srv hides the first
  };
  for (const Case& c : cases) {
    const std::string said = qvacme::host_local_lock(table, c.dir);
    if (!*c.says) {
      EXPECT_EQ(said, "") << c.dir;
      continue;
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << c.dir << ": " << said;
    EXPECT_NE(said.find("does not exclude other hosts"), std::string::npos) << said;
  }
  // This machine's own table reads, and a temporary directory is not on such a mount here.
  qvtest::TempDir dir;
  EXPECT_EQ(qvacme::host_local_lock(dir.path()), "");
}

}  // namespace

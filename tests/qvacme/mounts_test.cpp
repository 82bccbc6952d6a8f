// SPDX-License-Identifier: Apache-2.0
// Reading /proc/self/mountinfo: which mount holds a storage directory, and
// whether its record lock is kept on this host only.
#include "storage/mounts.h"

#include <gtest/gtest.h>

#include <string>

namespace qvacme {
namespace {

// Lines as the kernel writes them (proc(5)), from an ext4 root, a tmpfs, an
// NFSv4 mount with real locking, NFS mounts whose locks stay local and a
// mount point with a space (\040).
const char kRoot[] = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro";
const char kTmp[] = "25 22 0:21 / /tmp rw,nosuid,nodev shared:5 - tmpfs tmpfs rw,size=8155644k";
const char kNfs4[] =
    "40 22 0:45 / /srv/certs rw,relatime shared:30 - nfs4 files.example:/export/certs "
    "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys,"
    "clientaddr=10.0.0.5,local_lock=none,addr=10.0.0.2";
const char kNfs3LocalAll[] =
    "41 22 0:46 / /srv/v3 rw,relatime - nfs files.example:/export/v3 "
    "rw,vers=3,rsize=1048576,hard,nolock,proto=tcp,timeo=600,local_lock=all,addr=10.0.0.2";
const char kNfs4LocalPosix[] =
    "42 22 0:47 /sub /srv/posix rw,relatime master:3 - nfs4 files.example:/export rw,vers=4.1,local_lock=posix";
const char kNfs4LocalFlock[] =
    "43 22 0:48 / /srv/flock rw,relatime - nfs4 files.example:/export rw,vers=4.1,local_lock=flock";
const char kSpace[] = "44 22 0:49 / /srv/with\\040space rw shared:9 shared:10 - nfs4 f:/e rw,local_lock=all";

TEST(MountLine, FieldsOfEachForm) {
  const struct {
    const char* line;
    const char* mount_point;
    const char* fs_type;
    const char* source;
  } rows[] = {
      {kRoot, "/", "ext4", "/dev/sda1"},
      {kTmp, "/tmp", "tmpfs", "tmpfs"},
      {kNfs4, "/srv/certs", "nfs4", "files.example:/export/certs"},
      {kNfs3LocalAll, "/srv/v3", "nfs", "files.example:/export/v3"},  // no optional fields
      {kNfs4LocalPosix, "/srv/posix", "nfs4", "files.example:/export"},
      {kSpace, "/srv/with space", "nfs4", "f:/e"},  // two optional fields, an escaped space
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const auto e = parse_mount_line(r.line);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mount_point, r.mount_point);
    EXPECT_EQ(e->fs_type, r.fs_type);
    EXPECT_EQ(e->source, r.source);
  }
  EXPECT_NE(parse_mount_line(kNfs4)->super_options.find("local_lock=none"), std::string::npos);
}

TEST(MountLine, RefusesWhatIsNotALine) {
  const std::string full = kNfs4LocalPosix;
  for (const std::string& bad : {
           std::string(),
           std::string("22 1 8:1 / / rw,relatime shared:1 ext4 /dev/sda1 rw"),  // no separator
           std::string("22 1 8:1 / / rw - ext4 /dev/sda1"),                     // no super options
           std::string("22 1 8:1 / relative rw - ext4 /dev/sda1 rw"),           // not a path
       })
    EXPECT_FALSE(parse_mount_line(bad)) << bad;
  // Every cut before the super options is refused, never read past its end.
  for (size_t n = 0; n < full.rfind(' '); ++n) EXPECT_FALSE(parse_mount_line(full.substr(0, n))) << n;
}

TEST(MountHolding, LongestMountPointAboveThePathWins) {
  const std::string info = std::string(kRoot) + "\n" + kTmp + "\n" + kNfs4 + "\n" + kSpace + "\n";
  const struct {
    const char* path;
    const char* mount_point;
  } rows[] = {
      {"/srv/certs", "/srv/certs"},
      {"/srv/certs/a.example", "/srv/certs"},
      {"/srv/certsx/a", "/"},  // a prefix of the name is not a directory above it
      {"/srv", "/"},
      {"/tmp/x", "/tmp"},
      {"/srv/with space/a", "/srv/with space"},
  };
  for (const auto& r : rows) {
    const auto e = mount_holding(info, r.path);
    ASSERT_TRUE(e) << r.path;
    EXPECT_EQ(e->mount_point, r.mount_point) << r.path;
  }
  // A mount stacked on the same point later hides the one below.
  const std::string stacked = std::string(kRoot) + "\n" + kNfs4 + "\n" +
                              "50 40 0:51 / /srv/certs rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(mount_holding(stacked, "/srv/certs/a")->fs_type, "tmpfs");
  EXPECT_FALSE(mount_holding("garbage\n", "/srv"));
}

TEST(HostLocalLock, OnlyNfsWithLocalPosixLocks) {
  const struct {
    const char* line;
    bool local;
  } rows[] = {
      {kRoot, false},            {kTmp, false},           {kNfs4, false},
      {kNfs3LocalAll, true},     {kNfs4LocalPosix, true},
      {kNfs4LocalFlock, false},  // flock(2) locks stay local, fcntl's still reach the server
      {kSpace, true},
      // local_lock=posix given as a per-mount option on a tmpfs means nothing.
      {"60 22 0:60 / /x rw,local_lock=posix - tmpfs tmpfs rw", false},
  };
  for (const auto& r : rows) {
    const std::string why = host_local_lock(*parse_mount_line(r.line));
    EXPECT_EQ(!why.empty(), r.local) << r.line << ": " << why;
  }
  EXPECT_EQ(host_local_lock(*parse_mount_line(kNfs4LocalPosix)),
            "NFS mount of files.example:/export with local_lock=posix");
}

}  // namespace
}  // namespace qvacme

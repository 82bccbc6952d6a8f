// SPDX-License-Identifier: Apache-2.0
#include "base/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quivarel {
namespace {

struct Pending {
  const char *name;
  char final_path[600];
  char tmp[640];     // empty until the temporary file exists
  char backup[640];  // empty: no earlier file to put back
  bool renamed;
  bool keep_backup;  // the backup is the earlier file's only name left
  bool through_link; // final_path is the target of a symbolic link in dir
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix((size_t)n);
  }
  return true;
}

// Creates a new name "<final>.<tag><pid>.<attempt>" with create, which
// returns 0 or an errno; a name already taken is tried again with the next
// attempt. Returns 0 with the name in out, or the errno (out emptied).
template <typename Create>
int create_beside(const char *final_path, const char *tag, char (&out)[640], Create create) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; attempt++) {
    std::snprintf(out, sizeof out, "%s.%s%ld.%d", final_path, tag, (long)getpid(), attempt);
    err = create(out);
  }
  if (err) out[0] = '\0';
  return err;
}

// Replaces a final path that is a symbolic link by the file it leads to, so
// that the temporary file, the backup and the rename all happen in the
// target's directory and the link stays a link. 0 or ENAMETOOLONG.
int resolve_link(Pending &p) {
  const std::string target = write_target(p.final_path);
  if (target.empty()) return ENAMETOOLONG;
  if (target == p.final_path) return 0;
  std::strcpy(p.final_path, target.c_str());  // fits: write_target checked
  p.through_link = true;
  return 0;
}

// Writes the file's data into a fresh temporary file next to its final
// path. Returns 0, or the errno; p.tmp stays empty when no file could even be
// created, and a file created but not completed is removed again.
int write_temp(Pending &p, const StoredFile &f) {
  int fd = -1;
  int err = create_beside(p.final_path, "tmp", p.tmp, [&](const char *path) {
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.private_mode ? 0600 : 0666);
    return fd < 0 ? errno : 0;
  });
  if (err) return err;
  errno = 0;
  if ((f.private_mode && ::fchmod(fd, 0600) != 0) || !write_all(fd, f.data) || ::fsync(fd) != 0)
    err = errno ? errno : EIO;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) ::unlink(p.tmp);  // the name stays: a file was created
  return err;
}

// Copies from into a new file to (mode bits of the original), for file
// systems that have no hard links. Returns 0 or an errno; a partial copy is
// removed.
int copy_file(const char *from, const char *to, mode_t mode) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (!write_all(out, std::string_view(buf, (size_t)n))) {
      err = errno ? errno : EIO;
      break;
    }
  }
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (err) ::unlink(to);
  return err;
}

// Keeps the file now at the final path reachable under a backup name, so
// that it can be put back. A missing file needs none, nor does a directory:
// renaming a file over it fails anyway.
int keep_earlier(Pending &p) {
  struct stat st;
  if (::lstat(p.final_path, &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return 0;
  int err = create_beside(p.final_path, "old", p.backup, [&](const char *path) {
    return ::link(p.final_path, path) == 0 ? 0 : errno;
  });
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS)
    err = create_beside(p.final_path, "old", p.backup,
                        [&](const char *path) { return copy_file(p.final_path, path, st.st_mode); });
  return err;
}

// Puts back what a rename replaced: the earlier file, or no file.
int undo_rename(const Pending &p) {
  if (p.backup[0]) return ::rename(p.backup, p.final_path) == 0 ? 0 : errno;
  return ::unlink(p.final_path) == 0 || errno == ENOENT ? 0 : errno;
}

// The directory of a final path, synced once its renames are done.
void sync_dir_of(const char *final_path) {
  std::string dir, name;
  split_path(final_path, dir, name);
  sync_directory(dir.c_str());
}

}  // namespace

std::string write_target(const char *path) {
  std::string at = path;
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return at;
  // Followed by hand rather than with realpath so that a link to a file not
  // made yet still leads to where the file belongs.
  for (int hops = 0;; hops++) {
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char to[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), to, sizeof to - 1);
    // A loop, or a link that cannot be read: the rename then meets the link
    // itself, as it would without this.
    if (n <= 0 || hops == 40) return path;
    to[n] = '\0';
    std::string dir, name;
    split_path(at, dir, name);
    at = to[0] == '/' ? std::string(to) : dir + "/" + to;
  }
  std::string dir, name;
  split_path(at, dir, name);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real)) at = std::string(real) + (real[1] ? "/" : "") + name;
  return at.size() < 600 ? at : std::string();
}

void sync_directory(const char *dir) {
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool storage_path(char (&out)[600], const char *dir, const char *name) {
  int n = std::snprintf(out, sizeof out, "%s/%s", dir, name);
  return n >= 0 && (size_t)n < sizeof out;
}

int write_files(const char *dir, std::initializer_list<StoredFile> files, StoreFailure *failure) {
  StoreFailure ignored;
  StoreFailure &fail = failure ? *failure : ignored;
  fail = StoreFailure{};
  std::vector<Pending> pending(files.size());
  int result = 0;
  auto failed = [&](const Pending &p, int err) {
    fail.name = p.name;
    fail.error = err;
    result = -1;
  };

  size_t i = 0;
  for (const StoredFile &f : files) {
    Pending &p = pending[i++];
    p = Pending{f.name, {}, {}, {}, false, false, false};
    int err = storage_path(p.final_path, dir, f.name) ? resolve_link(p) : ENAMETOOLONG;
    if (!err) err = write_temp(p, f);
    if (err) {
      failed(p, err);
      if (&p == &pending[0] && !p.tmp[0]) result = 1;  // the directory takes no file at all
      break;
    }
  }
  // A single file needs no backup: its rename is the only step that can
  // fail, and a failed rename changes nothing.
  for (size_t k = 0; k < pending.size() && pending.size() > 1 && result == 0; k++)
    if (int err = keep_earlier(pending[k])) failed(pending[k], err);
  for (size_t k = 0; k < pending.size() && result == 0; k++) {
    Pending &p = pending[k];
    if (::rename(p.tmp, p.final_path) == 0) {
      p.renamed = true;
      continue;
    }
    failed(p, errno);
    for (size_t j = k; j-- > 0;) {
      Pending &done = pending[j];
      int err = undo_rename(done);
      if (!err) {
        done.backup[0] = '\0';  // consumed by the rename back
        continue;
      }
      done.keep_backup = true;
      if (!fail.not_restored) {
        fail.not_restored = done.name;
        fail.restore_error = err;
      }
    }
  }
  // Any other backup is a second name of a file that is in place or no
  // longer wanted.
  for (const Pending &p : pending) {
    if (p.tmp[0] && !p.renamed) ::unlink(p.tmp);
    if (p.backup[0] && !p.keep_backup) ::unlink(p.backup);
  }
  if (result == 0) {
    sync_directory(dir);
    // A file written through a link was renamed in its target's directory.
    for (const Pending &p : pending)
      if (p.through_link) sync_dir_of(p.final_path);
  }
  return result;
}

int create_file_once(const char *path, std::string_view data, bool private_mode) {
  Pending p = Pending{path, {}, {}, {}, false, false, false};
  if (std::strlen(path) >= sizeof p.final_path) return ENAMETOOLONG;
  std::strcpy(p.final_path, path);
  if (int err = write_temp(p, StoredFile{path, data, private_mode})) return err;
  // link(2) never replaces: of processes creating the same file at once,
  // exactly one succeeds and the others get EEXIST.
  int err = ::link(p.tmp, p.final_path) == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
  if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS)
    err = ::renameat2(AT_FDCWD, p.tmp, AT_FDCWD, p.final_path, RENAME_NOREPLACE) == 0 ? 0 : errno;
#endif
  ::unlink(p.tmp);  // the second name after link; already gone after a rename
  if (err == 0) sync_dir_of(path);
  return err;
}

void split_path(std::string_view path, std::string &dir, std::string &name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    dir = ".";
    name = std::string(path);
    return;
  }
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') end--;
  dir = end == 0 ? std::string("/") : std::string(path.substr(0, end));
  name = std::string(path.substr(slash + 1));
}

int make_parent_dirs(const char *path, std::string &failed) {
  std::string dir, name;
  split_path(path, dir, name);
  // Each prefix ending before a solidus, then the whole directory.
  for (std::size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    // Also where mkdir refuses an existing directory for another reason first.
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    failed = prefix;
    return err == EEXIST ? ENOTDIR : err;
  }
  return 0;
}

DirectoryLock::DirectoryLock(const std::string &dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace quivarel

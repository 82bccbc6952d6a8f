// SPDX-License-Identifier: Apache-2.0
// Files of the storage directory, written so that a failure never leaves a
// truncated or mixed set: every file goes to a temporary file in the same
// directory first, the files they replace stay reachable under a backup name
// (a hard link, or a copy where no link can be made), and when one rename
// fails the ones done before are undone. A name that is a symbolic link is
// written through: the link's target is replaced in its own directory and
// the link stays.
#ifndef QUIVAREL_BASE_STORAGE_H_
#define QUIVAREL_BASE_STORAGE_H_

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace quivarel {

struct StoredFile {
  const char *name;       // file name inside the directory
  std::string_view data;  // written without a NUL
  bool private_mode;      // 0600 whatever the file had before; else default mode
};

// Why write_files failed: the file and errno of the step that failed and,
// when undoing the renames before it failed as well, the file left new.
struct StoreFailure {
  const char *name = nullptr;
  int error = 0;
  const char *not_restored = nullptr;
  int restore_error = 0;
};

// 0: every file is in place. 1: not even the first temporary file could be
// created (a directory that cannot be written); nothing changed. -1: a later
// step failed, described in *failure; every file is as it was before, unless
// failure->not_restored names one.
int write_files(const char *dir, std::initializer_list<StoredFile> files,
                StoreFailure *failure = nullptr);

// The file that writing through path replaces: path itself, or, when path is
// a symbolic link, the file it leads to after every link (which need not
// exist yet), in a canonical directory. Empty when that path does not fit 599
// characters.
std::string write_target(const char *path);

// fsync of a directory, so that the renames and links in it outlast a crash.
// Best effort: the files themselves are complete either way.
void sync_directory(const char *dir);

// "%s/%s" of dir and name into out (600 bytes); false when it does not fit.
bool storage_path(char (&out)[600], const char *dir, const char *name);

// Puts a file at path only when none is there: data goes to a temporary file
// beside it, which is then linked into place (or, where the file system has
// no hard links, renamed without replacing). 0: the file is in place.
// EEXIST: a file was there already, left as it is. Else the errno of the
// step that failed. No temporary file is left behind.
int create_file_once(const char *path, std::string_view data, bool private_mode);

// The directory of path ("." when it names none) and its last component.
void split_path(std::string_view path, std::string &dir, std::string &name);

// Creates the missing directories above path, each with mode 0700; existing
// ones are left as they are. 0, or the errno with the directory that could
// not be made in failed.
int make_parent_dirs(const char *path, std::string &failed);

// An exclusive flock(2) on a directory while alive, so that processes sharing
// it take turns. Best effort: where no lock can be taken it holds none.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string &dir);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quivarel

#endif  // QUIVAREL_BASE_STORAGE_H_

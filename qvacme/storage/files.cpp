// SPDX-License-Identifier: Apache-2.0
#include "storage/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qvacme {
namespace {

// Writes all of data to fd and syncs it; false with errno set otherwise.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return fsync(fd) == 0;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the regular file open at fd to its end and closes fd.
// For a secret, the text is read into room reserved up front (it never
// moves, leaving copies behind) and the read buffer is wiped.
std::optional<std::string> read_open_file(int fd, const struct stat& st, const std::string& path, std::string& why,
                                          size_t max_size, bool secret = false) {
  if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    close(fd);
    return std::nullopt;
  }
  std::string data;
  if (secret) data.reserve(max_size + 8192);
  char buf[8192];
  struct Wipe {
    char* p;
    bool on;
    ~Wipe() {
      if (on) explicit_bzero(p, sizeof buf);
    }
  } wipe{buf, secret};
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > max_size) {
      close(fd);
      why = path + ": larger than " + std::to_string(max_size) + " bytes";
      return std::nullopt;
    }
  }
  const int e = errno;
  close(fd);
  if (n == 0) return data;
  why = path + ": " + std::strerror(e);
  return std::nullopt;
}

// "nobody (uid 65534)", or "uid 65534" for a uid without a name.
std::string user_text(uid_t uid) {
  struct passwd pw {}, *found = nullptr;
  char buf[4096];
  const std::string id = "uid " + std::to_string(static_cast<unsigned long>(uid));
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(found->pw_name) + " (" + id + ")";
  return id;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "owner nobody (uid 65534), mode 0644; wanted owner root (uid 0)": who
// owns what st describes, and whom qvacme wants instead; root_too: root
// besides the user qvacme runs as.
std::string owner_and_wanted(const struct stat& st, bool root_too) {
  const uid_t me = geteuid();
  return "owner " + user_text(st.st_uid) + ", mode " + mode_text(st.st_mode) + "; wanted owner " +
         (root_too && me != 0 ? user_text(0) + " or " : "") + user_text(me);
}

// Why what st describes is not to be trusted, or "": another owner than
// ours, or group or others may write it (secret: may do anything with it).
std::string trust_problem(const struct stat& st, bool secret = false) {
  const mode_t forbidden = secret ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  if (st.st_uid == geteuid() && (st.st_mode & forbidden) == 0) return "";
  return "not trusted: " + owner_and_wanted(st, false) +
         (secret ? " and no access for group or others" : " and no write access for group or others");
}

}  // namespace

std::optional<std::string> read_whole(const std::string& path, std::string& why, size_t max_size) {
  // Non-blocking, so a FIFO planted in place of the file cannot hang us.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = path + ": " + std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  return read_open_file(fd, st, path, why, max_size);
}

namespace {

// Opens path (for reading, unless access says otherwise; created 0600 with
// O_CREAT) without following a final link and checks, on the descriptor,
// that it is a file only we can change. -1 with why set otherwise.
int open_trusted(const std::string& path, std::string& why, struct stat& st, bool secret = false,
                 int access = O_RDONLY) {
  // The link itself is not followed: what it points to may lie anywhere.
  const int fd = open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    struct stat link {};
    why = path + ": " +
          (e == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "not trusted: a symbolic link"
                                                                                  : std::strerror(e));
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    why = path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // The type first: read_open_file refuses what is not a regular file.
  if (const std::string problem = S_ISREG(st.st_mode) ? trust_problem(st, secret) : ""; !problem.empty()) {
    why = path + ": " + problem;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> read_trusted(const std::string& path, std::string& why, size_t max_size) {
  struct stat st {};
  const int fd = open_trusted(path, why, st);
  if (fd < 0) return std::nullopt;
  return read_open_file(fd, st, path, why, max_size);
}

std::optional<std::string> read_secret_file(const std::string& path, std::string& why, size_t max_size) {
  struct stat st {};
  const int fd = open_trusted(path, why, st, true);
  if (fd < 0) return std::nullopt;
  return read_open_file(fd, st, path, why, max_size, true);
}

std::optional<std::string> read_trusted_tail(const std::string& path, size_t max_size, std::string& why,
                                             bool& from_start) {
  struct stat st {};
  const int fd = open_trusted(path, why, st);
  if (fd < 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    close(fd);
    return std::nullopt;
  }
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(max_size) ? size - static_cast<off_t>(max_size) : 0;
  from_start = start == 0;
  std::string data(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = pread(fd, &data[got], data.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // cut shorter meanwhile
    got += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(got);
  return data;
}

std::string untrusted_file(const std::string& path) {
  struct stat st {};
  std::string why;
  const int fd = open_trusted(path, why, st);
  if (fd < 0) return why;
  close(fd);
  return S_ISREG(st.st_mode) ? "" : path + ": not a regular file";
}

std::string denied_text(const std::string& path, int e) {
  std::string text = std::strerror(e);
  if ((e != EACCES && e != EPERM) || geteuid() == 0) return text;
  // The path itself, else the directories above it, up to one that exists.
  for (std::string at = path.empty() ? "." : path;;) {
    struct stat st {};
    if (lstat(at.c_str(), &st) == 0) {
      if (st.st_uid == 0) text += " (" + at + " belongs to root: run qvacme as root)";
      return text;
    }
    if (at == "/" || at == ".") return text;
    const size_t slash = at.find_last_of('/');
    at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::string untrusted_directory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY);
  if (fd < 0) return dir + ": " + (errno == ENOTDIR ? "not a directory" : denied_text(dir, errno));
  struct stat st {};
  const bool seen = fstat(fd, &st) == 0;
  const int e = errno;
  close(fd);
  if (!seen) return dir + ": " + std::strerror(e);
  const std::string problem = trust_problem(st);
  return problem.empty() ? "" : dir + ": " + problem;
}

namespace {

// Where a path walk stands: a directory reached without links, and whether
// others may write it (then only with the sticky bit).
struct WalkDir {
  std::string path;  // "" for /
  bool others_write;
};

// The components of path, last first, to be taken from the back.
void push_components(const std::string& path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  for (size_t from = 0; from <= path.size();) {
    const size_t slash = std::min(path.find('/', from), path.size());
    if (slash > from) parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

constexpr int kMaxLinks = 40;  // as the kernel allows, before ELOOP

}  // namespace

std::string untrusted_path(const std::string& given, PathUse use, std::string* resolved, int* missing_errno) {
  const std::string path = absolute_path(given);
  if (path.empty()) return "an empty path";
  int links = 0;
  // A part of the path as given that is missing is the path missing; a
  // part that a link led to is named.
  const auto failed = [&](const std::string& at, int e) {
    if (missing_errno) *missing_errno = e;
    return given + ": " + (at == path || (e == ENOENT && links == 0) ? "" : at + ": ") + std::strerror(e);
  };
  // The refusal of the component at, with what is wrong with it.
  const auto refused = [&](const std::string& at, const std::string& what) {
    return given + ": not trusted: " + (at == path ? "" : at + ": ") + what;
  };
  const auto ours = [](const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); };
  const std::string wanted_mode = " and no write access for group or others";
  std::vector<WalkDir> dirs;
  std::vector<std::string> todo;
  push_components(path, todo);
  struct stat st {};
  if (lstat("/", &st) != 0) return failed("/", errno);
  if (!ours(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) return refused("/", owner_and_wanted(st, true) + wanted_mode);
  dirs.push_back(WalkDir{"", false});
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }
    const WalkDir here = dirs.back();
    const std::string at = here.path + "/" + name;
    if (lstat(at.c_str(), &st) != 0) return failed(at, errno);
    // In a directory others may write, only what they cannot rename away:
    // a directory, which is judged on its own next.
    if (here.others_write && (!S_ISDIR(st.st_mode) || (todo.empty() && use != PathUse::kDirectory)))
      return refused(at, "in " + (here.path.empty() ? std::string("/") : here.path) +
                             ", which others can write; wanted in a directory only its owner can write");
    if (!ours(st)) return refused(at, owner_and_wanted(st, true) + wanted_mode);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return failed(at, ELOOP);
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      const ssize_t n = readlink(at.c_str(), target.data(), target.size());
      if (n < 0) return failed(at, errno);
      if (static_cast<size_t>(n) >= target.size()) return failed(at, ENAMETOOLONG);  // grown meanwhile
      const std::string to(target.data(), static_cast<size_t>(n));
      // Relative to the directory that holds the link, else from / again.
      if (to.empty()) return failed(at, ENOENT);
      if (to[0] == '/') dirs.resize(1);
      push_components(to, todo);
      continue;
    }
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky_dir && !todo.empty()))
      return refused(at, owner_and_wanted(st, true) + wanted_mode);
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return failed(at, ENOTDIR);
      dirs.push_back(WalkDir{at, (st.st_mode & (S_IWGRP | S_IWOTH)) != 0});
      continue;
    }
    const std::string shown = at == path ? given : given + ": " + at;
    if (use == PathUse::kDirectory && !S_ISDIR(st.st_mode)) return shown + ": not a directory";
    if (use != PathUse::kDirectory && !S_ISREG(st.st_mode)) return shown + ": not a regular file";
    // Root may run a file with any execute bit; the bits are what matters.
    if (use == PathUse::kProgram && (!(st.st_mode & 0111) || access(at.c_str(), X_OK) != 0))
      return shown + ": not executable (mode " + mode_text(st.st_mode) + ")";
    if (resolved) *resolved = at;
    return "";
  }
  // The path was / itself, or led back there.
  const std::string at = dirs.back().path.empty() ? "/" : dirs.back().path;
  if (use != PathUse::kDirectory) return given + ": not a regular file";
  if (resolved) *resolved = at;
  return "";
}

std::string ready_private_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir + ": cannot be created: " + denied_text(dir, errno);
  if (std::string why = untrusted_path(dir, PathUse::kDirectory); !why.empty()) return why;
  return untrusted_directory(dir);
}

std::string write_new(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return path + ": " + std::strerror(errno);
  // The umask may have taken bits that a reader under another user needs.
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && ((st.st_mode & 07777) == mode || fchmod(fd, mode) == 0) && write_all(fd, data);
  const int e = errno;
  if (close(fd) != 0 || !ok) {
    const int reported = ok ? errno : e;
    unlink(path.c_str());
    return path + ": " + std::strerror(reported);
  }
  return "";
}

std::string replace_file(const std::string& path, const std::string& data, mode_t mode) {
  // Our pid in the name: two processes replacing one file never share a
  // temporary file, and the last rename wins whole.
  const std::string temp = path + ".tmp-" + std::to_string(getpid());
  unlink(temp.c_str());  // one left behind by a crashed run of the same pid
  if (std::string why = write_new(temp, data, mode); !why.empty()) return why;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return path + ": " + std::strerror(e);
  }
  // The rename itself reaches the disk with the directory.
  const int dir = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return "";
}

bool says_lost_lock(const std::string& why) {
  for (const int e : {EIO, ENOLCK})
    if (why.find(std::string(": ") + std::strerror(e)) != std::string::npos) return true;
  return false;
}

std::string append_lines(const std::string& path, const std::string& lines, size_t rotate_at) {
  struct stat st {};
  std::string why;
  // Read access too, for the last byte. Appenders hold a record lock on
  // the file from the look at its end to the write, so no line of another
  // comes between; the size is the one under the lock.
  const auto open_log = [&]() {
    const int fd = open_trusted(path, why, st, false, O_RDWR | O_APPEND | O_CREAT);
    if (fd < 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      why = path + ": not a regular file";
      close(fd);
      return -1;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from the start, length 0: the whole file
    int locked;
    do {
      locked = fcntl(fd, F_SETLKW, &whole);
    } while (locked != 0 && errno == EINTR);
    if (fstat(fd, &st) != 0) {
      why = path + ": " + std::strerror(errno);
      close(fd);
      return -1;
    }
    return fd;
  };
  int fd = open_log();
  if (fd < 0) return why;
  if (rotate_at && st.st_size > 0 && static_cast<size_t>(st.st_size) + lines.size() > rotate_at) {
    const std::string older = path + ".1";
    const bool renamed = rename(path.c_str(), older.c_str()) == 0;
    const int e = errno;
    close(fd);
    if (!renamed) return path + ": cannot be renamed to " + older + ": " + std::strerror(e);
    if ((fd = open_log()) < 0) return why;
  }
  std::string data;
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') data = "\n";
  data += lines;
  // One write: the kernel appends it whole, at the end as it is then, also
  // for a writer that does not lock.
  ssize_t n;
  do {
    n = write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  const bool synced = n >= 0 && fsync(fd) == 0;
  const int sync_error = errno;
  close(fd);  // releases the record lock
  if (n < 0) return path + ": " + std::strerror(e);
  if (static_cast<size_t>(n) != data.size())
    return path + ": only " + std::to_string(n) + " of " + std::to_string(data.size()) + " bytes written";
  if (!synced) return path + ": " + std::strerror(sync_error);
  return "";
}

std::string ready_storage_dir(const std::string& dir, std::vector<std::string>* made) {
  // Each missing component in turn, so the parents are 0700 too.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && part.back() != '/') {
      if (mkdir(part.c_str(), 0700) == 0) {
        if (made) made->push_back(part);
      } else if (errno != EEXIST) {
        return part + ": cannot be created: " + denied_text(part, errno);
      }
    }
    if (end == std::string::npos) break;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return dir + ": " + (errno == ENOTDIR ? "not a directory" : std::strerror(errno));
  // Owned by us and closed to others before anything is written into it.
  if (std::string untrusted = untrusted_directory(dir); !untrusted.empty()) {
    close(fd);
    return untrusted;
  }
  // Asking access() would miss a read-only file system, or answer yes for
  // root where the files later cannot be written; a real file tells.
  const std::string probe = ".qvacme-probe-" + std::to_string(getpid());
  unlinkat(fd, probe.c_str(), 0);  // left behind by a crashed run of the same pid
  const int p = openat(fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int e = errno;
  if (p >= 0) {
    close(p);
    unlinkat(fd, probe.c_str(), 0);
  }
  close(fd);
  if (p < 0) return dir + ": no file can be created in it: " + std::strerror(e);
  return "";
}

namespace {

// An empty regular file of lock_dir (ours, made this run) unlinked once its
// record lock is ours: no other run is waiting on it then.
void remove_lock_files(const std::string& lock_dir) {
  DIR* d = opendir(lock_dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string path = lock_dir + "/" + e->d_name;
    const int fd = e->d_name[0] == '.' ? -1 : open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && fcntl(fd, F_SETLK, &fl) == 0)
      unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

}  // namespace

void remove_made_dirs(const std::vector<std::string>& made, const char* lock_file, const char* lock_dir) {
  // rmdir removes only an empty directory: nothing another step left is lost.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const std::string lock = *it + "/" + lock_file;
    struct stat st {};
    if (lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(lock.c_str());
    const std::string locks = *it + "/" + lock_dir;
    if (lstat(locks.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      remove_lock_files(locks);
      rmdir(locks.c_str());
    }
    if (rmdir(it->c_str()) != 0) break;
  }
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  std::string p = path;
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (p == ".") p.clear();
  return std::string(cwd) + (p.empty() ? "" : "/" + p);
}

}  // namespace qvacme

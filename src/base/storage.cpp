#include "base/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace quivarel {
namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix((size_t)n);
  }
  return true;
}

// Writes data into a fresh temporary file next to final; its path goes to tmp.
bool write_temp(const char *final_path, const StoredFile &f, char (&tmp)[640]) {
  for (int attempt = 0; attempt < 16; attempt++) {
    std::snprintf(tmp, sizeof tmp, "%s.tmp%ld.%d", final_path, (long)getpid(), attempt);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.private_mode ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool ok = (!f.private_mode || ::fchmod(fd, 0600) == 0) && write_all(fd, f.data) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) ::unlink(tmp);
    return ok;
  }
  return false;
}

}  // namespace

bool storage_path(char (&out)[600], const char *dir, const char *name) {
  int n = std::snprintf(out, sizeof out, "%s/%s", dir, name);
  return n >= 0 && (size_t)n < sizeof out;
}

int write_files(const char *dir, std::initializer_list<StoredFile> files) {
  struct Pending {
    char final_path[600];
    char tmp[640];
  };
  std::vector<Pending> pending(files.size());
  size_t done = 0;
  bool ok = true;
  for (const StoredFile &f : files) {
    Pending &p = pending[done];
    if (!storage_path(p.final_path, dir, f.name) || !write_temp(p.final_path, f, p.tmp)) {
      ok = false;
      break;
    }
    done++;
  }
  for (size_t i = 0; i < done; i++) {
    if (ok && ::rename(pending[i].tmp, pending[i].final_path) == 0) continue;
    ok = false;
    ::unlink(pending[i].tmp);
  }
  return ok ? 0 : -1;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// Preloaded into a program under test: write(2) to a file whose path begins
// with $QVACME_FAIL_WRITES_TO fails with the errno $QVACME_FAIL_WRITES_ERRNO
// (a number), as an NFS client's writes do once its lock is gone. Every
// other write goes through untouched. Exported whatever the build hides.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static int refused(int fd) {
  const char* prefix = getenv("QVACME_FAIL_WRITES_TO");
  if (!prefix || !*prefix) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strncmp(path, prefix, strlen(prefix)) == 0;
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  static write_fn real;
  if (!real) real = (write_fn)dlsym(RTLD_NEXT, "write");
  const int saved = errno;
  if (refused(fd)) {
    const char* e = getenv("QVACME_FAIL_WRITES_ERRNO");
    errno = e ? atoi(e) : EIO;
    return -1;
  }
  errno = saved;
  return real(fd, data, size);
}

// The program's hooks run without this (and without the ASan runtime that
// may come with it in LD_PRELOAD, which programs built without it do not take).
__attribute__((constructor)) static void not_for_children(void) { unsetenv("LD_PRELOAD"); }

// SPDX-License-Identifier: Apache-2.0
// The configuration and the domain list through acme_init and acme_order, up
// to the first request. The input is split at its first 0xFF byte: the bytes
// before it are the configuration, the bytes after it the domain list.
//
// No request can leave the machine: the harness runs in a network namespace
// of its own, and this binary also replaces connect() and getaddrinfo() so
// that only numeric loopback addresses are ever reached, and mkdir() so that
// storage directories named by the input are never created (nor those of an
// "account_key" file, which the unreachable directory keeps acme_init from
// ever writing).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "acme/client.h"
#include "base/json_tokenizer.h"
#include "base/text.h"
#include "http/https_client.h"
#include "quivarel-acme.h"
#include "utf8_check.h"

namespace {

bool g_in_target = false;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_loopback(const sockaddr *a) {
  if (!a) return false;
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) ||
           (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// A ca_file the input names is read in full: only small regular files and
// directories (which fail to read) are let through, never a device or pipe.
bool harmless_ca_file(const char *config) {
  quivarel::JsonDoc<64> cfg;
  if (cfg.parse(config) <= 0) return true;
  int v = cfg.find("ca_file");
  if (v < 0) return true;
  std::string path(cfg.text(v));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size < (1 << 20));
}

std::unique_ptr<char[]> text_of(const uint8_t *p, std::size_t n) {
  std::unique_ptr<char[]> t(new char[n + 1]);
  if (n) std::memcpy(t.get(), p, n);
  t[n] = '\0';
  return t;
}

// The endpoints acme_order talks to: a port on which nothing listens.
void point_at_nothing() {
  using quivarel::g;
  g.initialized = 1;
  quivarel::copy_text(g.new_nonce_url, "https://127.0.0.1:1/nonce");
  quivarel::copy_text(g.new_account_url, "https://127.0.0.1:1/new-acct");
  quivarel::copy_text(g.new_order_url, "https://127.0.0.1:1/new-order");
}

// The status document and the challenge list stay inside their buffer and
// are valid UTF-8, whatever the input put into the record and the error text.
void check_texts() {
  const char *status = acme_status();
  const std::size_t status_len = strnlen(status, sizeof quivarel::g_json_out);
  check(status == quivarel::g_json_out && status_len < sizeof quivarel::g_json_out);
  check(qvfuzz::valid_utf8(std::string_view(status, status_len)));
  check(strnlen(acme_last_error(), 1024) < 1024);
  // The key file's path, whether named or formed from storage_dir, fits its
  // field and names a file.
  using quivarel::g;
  const std::size_t key_len = strnlen(g.account_key, sizeof g.account_key);
  check(key_len < sizeof g.account_key);
  check(key_len == 0 || g.account_key[key_len - 1] != '/');
  const char *list = acme_get_dns_challenges();
  const std::size_t list_len = strnlen(list, sizeof quivarel::g_json_out);
  check(list_len < sizeof quivarel::g_json_out);
  check(qvfuzz::valid_utf8(std::string_view(list, list_len)));
}

}  // namespace

extern "C" int connect(int fd, const sockaddr *addr, socklen_t len) {
  if (!is_loopback(addr)) {
    errno = ENETUNREACH;
    return -1;
  }
  using Connect = int (*)(int, const sockaddr *, socklen_t);
  static Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  if (!real) {
    errno = ENETUNREACH;
    return -1;
  }
  return real(fd, addr, len);
}

// Numeric hosts only: a name is never sent to a resolver.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **res) {
  using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
  static Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!real) return EAI_FAIL;
  addrinfo h = hints ? *hints : addrinfo{};
  h.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &h, res);
}

extern "C" int mkdir(const char *path, mode_t mode) noexcept {
  if (g_in_target) return 0;
  return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quivarel::set_io_timeout_ms(200);  // a stalled local connect cannot hold a run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *cut = static_cast<const uint8_t *>(std::memchr(data, 0xFF, size));
  std::size_t config_len = cut ? static_cast<std::size_t>(cut - data) : size;
  auto config = text_of(data, config_len);
  auto domains = cut ? text_of(cut + 1, size - config_len - 1) : text_of(data, 0);
  if (!harmless_ca_file(config.get())) return 0;

  g_in_target = true;
  // The directory is out of reach, so acme_init fails; acme_order then runs
  // as if it had succeeded, against endpoints that refuse at once.
  acme_init(config.get());
  check_texts();
  // The faster paths are on only when their members say so in the very
  // words the library documents.
  const std::string_view cfg_text(config.get());
  if (quivarel::g_speed.reuse_connections) check(cfg_text.find("\"reuse_connections\"") != std::string_view::npos);
  if (quivarel::g_speed.adaptive_poll) check(cfg_text.find("\"adaptive\"") != std::string_view::npos);

  point_at_nothing();
  check(acme_order(domains.get()) == -1);  // newAccount (or an earlier check) fails
  check_texts();

  point_at_nothing();
  quivarel::copy_text(quivarel::g.account_url, "https://127.0.0.1:1/acct/1");
  check(acme_order(domains.get()) == -1);  // with an account: newOrder fails
  check_texts();

  // Starting over reads the stored configuration text again; the directory
  // stays out of reach.
  quivarel::g.initialized = 1;
  acme_reset();
  check_texts();
  g_in_target = false;
  return 0;
}

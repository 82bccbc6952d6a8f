// SPDX-License-Identifier: Apache-2.0
#include "acme/init.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <string>
#include <vector>

#include "acme/account.h"
#include "acme/client.h"
#include "acme/directory.h"
#include "acme/eab.h"
#include "acme/finalize.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/json_tokenizer.h"
#include "base/json_string.h"
#include "base/json_writer.h"
#include "acme/keys.h"
#include "acme/problem.h"
#include "acme/sleep.h"
#include "base/storage.h"
#include "base/text.h"
#include "base/b64url.h"
#include "dns/txt_query.h"
#include "http/https_client.h"

namespace quivarel {
namespace {

// Whether the account key in use came from its file: an account may exist
// for it at the authority.
bool g_key_was_stored = false;

// Whether the configuration named the key file ("account_key"). Messages
// then name that member, and a key that cannot be stored there is an error:
// the file exists to be shared.
bool g_key_configured = false;

// How messages about the key file begin, before its path.
const char *key_label() { return g_key_configured ? "account_key" : "account.key"; }

// The configuration text of the last successful acme_init, which acme_reset
// reads again so that every field comes back exactly as it was.
std::string g_init_config;

// The configuration may hold the external account's MAC key: copies of it
// are wiped before their memory goes back to the heap.
void wipe(std::string &s) {
  mbedtls_platform_zeroize(&s[0], s.size());
  s.clear();
}

constexpr std::size_t kMaxCaFile = 4u << 20;
constexpr std::size_t kMaxKeyFile = 64u << 10;

// Body of an HTTP response, released on every path.
struct BodyOwner {
  acme_http_response *r;
  ~BodyOwner() {
    std::free(r->body);
    r->body = nullptr;
  }
};

int load_ca_file(const std::string &path) {
  std::string pem, why;
  if (!read_regular_file(path.c_str(), kMaxCaFile, pem, why)) {
    acme_set_error("ca_file %s: cannot be read: %s", path.c_str(), why.c_str());
    return -1;
  }
  if (set_trust_anchors_pem(pem.c_str(), pem.size() + 1) != 0) {
    acme_set_error("ca_file %s: holds no usable certificate", path.c_str());
    return -1;
  }
  return 0;
}

template <int N>
int read_resolvers(const JsonDoc<N> &doc, int value, std::vector<std::string> &out) {
  if (doc.type(value) != JSON_ARRAY) {
    acme_set_error("dns_resolvers must be an array of 1 to 4 address strings");
    return -1;
  }
  for (int e = doc.next_child(value, value); e >= 0; e = doc.next_child(value, e)) {
    if (doc.type(e) != JSON_STRING) {
      acme_set_error("dns_resolvers entry %.*s is not a string", (int)doc.text(e).size(),
                     doc.text(e).data());
      return -1;
    }
    out.emplace_back(doc.text(e));
  }
  return set_resolvers(out);
}

// "reuse_connections" (true or false) and "poll" ("adaptive" or "fixed").
// Without them the client waits and connects as it always has.
template <int N>
int read_speed_options(const JsonDoc<N> &doc) {
  g_speed = SpeedOptions{};
  int v = doc.find("reuse_connections");
  if (v >= 0) {
    const std::string_view t = doc.text(v);
    if (doc.type(v) != JSON_PRIMITIVE || (t != "true" && t != "false")) {
      acme_set_error("reuse_connections must be true or false");
      return -1;
    }
    g_speed.reuse_connections = t == "true";
  }
  v = doc.find("poll");
  if (v >= 0) {
    const std::string_view t = doc.text(v);
    if (doc.type(v) != JSON_STRING || (t != "adaptive" && t != "fixed")) {
      acme_set_error("poll must be \"adaptive\" or \"fixed\"");
      return -1;
    }
    g_speed.adaptive_poll = t == "adaptive";
  }
  return 0;
}

// Steps of acme_init after the record has been filled from the configuration.
int fetch_directory() {
  acme_http_response resp;
  ResponseExtras extras;
  if (https_request("GET", g.directory_url, nullptr, nullptr, g.insecure, &resp, &extras,
                    persist_if(g_speed.reuse_connections)) != 0)
    return -1;
  BodyOwner owner{&resp};
  note_answer(resp, extras);
  if (resp.status != 200 || !resp.body) {
    acme_set_error("directory fetch HTTP %d", resp.status);
    return -1;
  }
  // Members the library does not use may hold any number of tokens: the
  // tokens grow when the first 128 run out, up to a bound that only a
  // document far beyond any directory reaches.
  JsonDoc<128> dir;
  const int count = dir.parse_growing(resp.body, std::strlen(resp.body));
  if (count == JSON_ERROR_NOMEM) {
    acme_set_error("directory has more than %u JSON tokens", (unsigned)kMaxDocumentTokens);
    return -1;
  }
  int a = -1, b = -1, c = -1;
  if (count < 2 || (a = dir.find("newNonce")) < 0 ||
      (b = dir.find("newAccount")) < 0 || (c = dir.find("newOrder")) < 0) {
    acme_set_error("directory missing newNonce/newAccount/newOrder");
    return -1;
  }
  copy_text(g.new_nonce_url, dir.text(a));
  copy_text(g.new_account_url, dir.text(b));
  copy_text(g.new_order_url, dir.text(c));
  read_directory_meta(dir);
  // Optional: renewal information (RFC 9773). A longer URL than the field
  // holds is left out rather than cut into another one.
  int r = dir.find("renewalInfo");
  if (r >= 0 && dir.type(r) == JSON_STRING && dir.text(r).size() < sizeof g.renewal_info_url)
    copy_text(g.renewal_info_url, dir.text(r));
  // Optional as well: revocation and key rollover.
  r = dir.find("revokeCert");
  if (r >= 0 && dir.type(r) == JSON_STRING && dir.text(r).size() < sizeof g.revoke_cert_url)
    copy_text(g.revoke_cert_url, dir.text(r));
  r = dir.find("keyChange");
  if (r >= 0 && dir.type(r) == JSON_STRING && dir.text(r).size() < sizeof g.key_change_url)
    copy_text(g.key_change_url, dir.text(r));
  return 0;
}

// Key bytes read from the file, wiped when done with.
struct KeyBytes {
  std::string data;
  ~KeyBytes() { mbedtls_platform_zeroize(&data[0], data.size()); }
};

std::string user_text(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  std::string text;
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    text = std::string("user ") + found->pw_name + " ";
  return text + "(uid " + std::to_string((unsigned long)uid) + ")";
}

enum class KeyFile { kUsed, kMissing, kUnusable, kFailed };

// Reads the key file into g_acct_key, releasing what it held; *seen is the
// file read. A file that exists but cannot be read, or belongs to someone
// else, is an error rather than a reason to make a new key: replacing it
// would lose the account.
KeyFile read_account_key(const char *path, KeyBytes &bytes, struct stat *seen) {
  g_acct_key.reset();
  ReadableFile f;
  if (!f.open(path, kMaxKeyFile)) {
    // A link to a missing file is not replaced: a new key made beside it
    // would never be where the link points (nor linked into place over it).
    struct stat link;
    const bool dangling = f.error() == ENOENT && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    if (!dangling && (f.error() == ENOENT || f.error() == ENOTDIR)) return KeyFile::kMissing;
    acme_set_error("%s %s: cannot be read: %s", key_label(), path,
                   dangling ? "a symbolic link to a missing file" : f.reason().c_str());
    return KeyFile::kFailed;
  }
  // fstat describes what was opened, so a symbolic link is judged by its target.
  const struct stat &st = f.status();
  *seen = st;
  if (st.st_uid != ::geteuid()) {
    acme_set_error("%s %s: owned by %s, not by this user", key_label(), path,
                   user_text(st.st_uid).c_str());
    return KeyFile::kFailed;
  }
  // A private key that group or others may read is narrowed to its owner. A
  // failure (a read-only file system) does not stop the key being used.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) (void)::fchmod(f.fd(), st.st_mode & S_IRWXU);
  if (!f.read_all(bytes.data)) {
    acme_set_error("%s %s: cannot be read: %s", key_label(), path, f.reason().c_str());
    return KeyFile::kFailed;
  }
  // PEM is parsed as a NUL-terminated text whose NUL counts in the length;
  // DER is given without it.
  std::size_t len = bytes.data.size();
  bytes.data.push_back('\0');
  if (std::strstr(bytes.data.c_str(), "-----BEGIN ")) len++;
  if (mbedtls_pk_parse_key(g_acct_key.get(), (const unsigned char *)bytes.data.data(), len,
                           nullptr, 0, process_random, nullptr) == 0 &&
      is_p256_key(g_acct_key))
    return KeyFile::kUsed;
  bytes.data.pop_back();
  return KeyFile::kUnusable;
}

// Keeps the file that held no usable key as NAME.unusable-<UTC time> beside
// it (with -2, -3, ... when taken): a hard link, or a copy of the bytes read
// where linking is not possible.
int keep_unusable_key(const char *path, std::string_view bytes) {
  char stamp[32];
  std::time_t now = wall_now();
  struct tm utc;
  if (!gmtime_r(&now, &utc) || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0)
    std::strcpy(stamp, "unknown-time");
  std::string dir, base;
  split_path(path, dir, base);
  int err = EEXIST;
  for (int n = 1; n <= 99; n++) {
    std::string name = base + ".unusable-" + stamp;
    if (n > 1) name += "-" + std::to_string(n);
    char copy[600];
    storage_path(copy, dir.c_str(), name.c_str());  // always fits: 511 + 29
    if (::link(path, copy) == 0) return 0;
    if (errno == EEXIST) continue;
    err = errno;
    // Some file systems refuse links whether or not the name is taken.
    struct stat taken;
    if (::lstat(copy, &taken) == 0) continue;
    if (write_files(dir.c_str(), {{name.c_str(), bytes, true}}) == 0) return 0;
    break;
  }
  acme_set_error("%s %s: holds no usable key; left in place because no copy could be made: %s",
                 key_label(), path, std::strerror(err));
  return -1;
}

// Moves the file that held no usable key out of the way once a copy is kept.
// Processes that found the same file take turns, and only the first one
// finds it still there: 0 when it is gone, 1 when path no longer is the file
// read (another process replaced it: read it again), -1 with the error set.
int set_unusable_key_aside(const char *path, std::string_view bytes, const struct stat &seen) {
  std::string dir, base;
  split_path(path, dir, base);
  DirectoryLock turn(dir);
  struct stat now;
  if (::stat(path, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) return 1;
  if (keep_unusable_key(path, bytes) != 0) return -1;
  if (::unlink(path) != 0 && errno != ENOENT) {
    acme_set_error("%s %s: holds no usable key and cannot be removed: %s", key_label(), path,
                   std::strerror(errno));
    return -1;
  }
  return 0;
}

// The PEM text of a new key in g_acct_key, wiped when done with.
struct KeyPem {
  unsigned char text[4096];
  ~KeyPem() { mbedtls_platform_zeroize(text, sizeof text); }
};

// Rounds of reading and storing the key before giving up: each further round
// follows a change made by another process at the same moment.
constexpr int kKeyFileRounds = 8;

int load_or_create_account_key() {
  const char *path = g.account_key;
  g_acct_key.reset();  // a key left by an earlier call is released here
  g_key_was_stored = false;
  if (g_key_configured) {
    std::string failed;
    if (int err = make_parent_dirs(path, failed)) {
      acme_set_error("account_key %s: cannot create directory %s: %s", path, failed.c_str(),
                     std::strerror(err));
      return -1;
    }
  }
  for (int round = 0; round < kKeyFileRounds; round++) {
    KeyBytes bytes;
    struct stat seen {};
    switch (read_account_key(path, bytes, &seen)) {
      case KeyFile::kUsed:
        g_key_was_stored = true;
        return 0;
      case KeyFile::kFailed:
        return -1;
      case KeyFile::kUnusable:
        // Another kind of key, another curve, or no key: make a new one, but
        // keep the old file first.
        switch (set_unusable_key_aside(path, bytes.data, seen)) {
          case -1:
            return -1;
          case 1:
            continue;
        }
        break;
      case KeyFile::kMissing:
        break;
    }
    if (gen_ec_key(g_acct_key) != 0) return -1;
    KeyPem pem;
    if (mbedtls_pk_write_key_pem(g_acct_key.get(), pem.text, sizeof pem.text) != 0) {
      acme_set_error("account key PEM write failed");
      return -1;
    }
    const int err = create_file_once(path, (const char *)pem.text, true);
    if (err == 0) return 0;
    // Another process stored its key first: that one is used by all.
    if (err == EEXIST) continue;
    if (g_key_configured) {
      acme_set_error("account_key %s: cannot be created: %s", path, std::strerror(err));
      return -1;
    }
    // A storage directory that cannot be written is not an error: the key is
    // used for this client and a new one is made next time.
    return 0;
  }
  acme_set_error("%s %s: changed by other processes on every read; try again", key_label(), path);
  return -1;
}

}  // namespace

void account_key_path(char (&out)[600]) {
  static_assert(sizeof out == sizeof g.account_key, "one width for the key file's path");
  std::memcpy(out, g.account_key, sizeof out);
}

int derive_jwk() {
  unsigned char x[32], y[32];
  const mbedtls_ecp_keypair *kp = mbedtls_pk_ec(*g_acct_key.get());
  if (mbedtls_mpi_write_binary(&kp->MBEDTLS_PRIVATE(Q).MBEDTLS_PRIVATE(X), x, 32) != 0 ||
      mbedtls_mpi_write_binary(&kp->MBEDTLS_PRIVATE(Q).MBEDTLS_PRIVATE(Y), y, 32) != 0) {
    acme_set_error("EC point export failed");
    return -1;
  }
  char xb[44], yb[44];
  b64url(x, 32, xb);
  b64url(y, 32, yb);
  JsonWriter w(g.jwk);
  w.raw("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":").str(xb).raw(",\"y\":").str(yb).raw("}");
  unsigned char digest[32];
  if (mbedtls_sha256((const unsigned char *)g.jwk, w.size(), digest, 0) != 0) {
    acme_set_error("SHA-256 of the JWK failed");
    return -1;
  }
  b64url(digest, 32, g.thumbprint);
  return 0;
}

// "proxy": the HTTP proxy every request to the authority goes through,
// except to the hosts "no_proxy" names; absent or empty, direct connections.
// The URL may hold a password, so its decoded copy is wiped, and a message
// about it never shows it.
template <typename Doc>
int read_proxy(const Doc &cfg) {
  const int v = cfg.find("proxy");
  if (v < 0 || cfg.text(v).empty()) {
    set_proxy(nullptr, std::string());
    return 0;
  }
  std::string url;
  ProxyUrl proxy;
  const bool decoded = json_decode_string(cfg.text(v), url);
  const int rc = decoded ? parse_proxy_url(url, &proxy) : -1;
  wipe(url);
  if (!decoded) acme_set_error("proxy URL has a bad JSON escape");
  if (rc != 0) {
    set_proxy(nullptr, std::string());
    return -1;
  }
  std::string no_proxy;
  const int n = cfg.find("no_proxy");
  if (n >= 0 && !json_decode_string(cfg.text(n), no_proxy)) {
    acme_set_error("no_proxy has a bad JSON escape");
    set_proxy(nullptr, std::string());
    return -1;
  }
  set_proxy(&proxy, no_proxy);
  return 0;
}

int client_init(const char *config_json) {
  clear_error();
  clear_cancel();  // a cancel lasts until the client starts over
  clear_client();
  g_speed = SpeedOptions{};
  clear_directory_meta();
  eab_release();
  // Only a client that is ready can be reset, so the text (which may hold a
  // MAC key) is kept only from a call that succeeds.
  wipe(g_init_config);
  forget_tls_sessions();
  if (!config_json) {
    acme_set_error("config_json is NULL");
    return -1;
  }
  JsonDoc<64> cfg;
  if (cfg.parse(config_json) <= 0 || cfg.type(0) != JSON_OBJECT) {
    acme_set_error("config not a JSON object");
    return -1;
  }
  if (!cfg.copy("directory_url", g.directory_url)) {
    acme_set_error("directory_url required");
    return -1;
  }
  cfg.copy("email", g.email);
  int v = cfg.find("storage_dir");
  if (v >= 0) {
    // Cutting it would put the files into another directory.
    if (cfg.text(v).size() >= sizeof g.storage_dir) {
      acme_set_error("storage_dir path too long (at most %zu characters)",
                     sizeof g.storage_dir - 1);
      return -1;
    }
    copy_text(g.storage_dir, cfg.text(v));
  }
  // An empty storage directory means the working directory, never the root.
  if (!g.storage_dir[0]) copy_text(g.storage_dir, ".");
  // The account key file, shared by many storage directories when named.
  g_key_configured = false;
  v = cfg.find("account_key");
  if (v >= 0 && !cfg.text(v).empty()) {
    std::string_view key = cfg.text(v);
    if (key.size() > 511) {
      acme_set_error("account_key path too long (at most 511 characters)");
      return -1;
    }
    if (key.back() == '/') {
      acme_set_error("account_key %.*s: names a directory, not a file", (int)key.size(),
                     key.data());
      return -1;
    }
    copy_text(g.account_key, key);
    g_key_configured = true;
  } else {
    storage_path(g.account_key, g.storage_dir, "account.key");  // always fits: 511 + 12
  }
  v = cfg.find("insecure");
  if (v >= 0) {
    std::string_view t = cfg.text(v);
    g.insecure = !t.empty() && (t[0] == '1' || t[0] == 't');
  }
  // "verbose": true, one line on stderr per HTTPS request, each beginning
  // with "verbose_prefix" (default "quivarel-acme: ").
  v = cfg.find("verbose");
  if (v >= 0 && !cfg.text(v).empty() && cfg.text(v)[0] == 't') {
    const int p = cfg.find("verbose_prefix");
    set_request_log(p >= 0 ? std::string(cfg.text(p)).c_str() : "quivarel-acme: ");
  } else {
    set_request_log(nullptr);
  }
  if (read_speed_options(cfg) != 0) return -1;

  if ((v = cfg.find("ca_file")) >= 0) {
    std::string ca_file(cfg.text(v));
    if (ca_file.size() > 511) {
      acme_set_error("ca_file path too long (at most 511 characters)");
      return -1;
    }
    if (load_ca_file(ca_file) != 0) return -1;
  } else {
    use_builtin_roots();
  }
  if (read_proxy(cfg) != 0) return -1;
  if ((v = cfg.find("dns_resolvers")) >= 0) {
    std::vector<std::string> resolvers;
    if (read_resolvers(cfg, v, resolvers) != 0) return -1;
  } else {
    use_builtin_resolvers();
  }

  if (eab_configure(cfg) != 0) return -1;

  ::mkdir(g.storage_dir, 0700);  // an existing directory or a failure goes unreported
  // A binding may be held from here on: a client that does not become ready
  // keeps no MAC key.
  // A key rollover left unfinished is settled before the key is used: until
  // then either file may hold the account's key.
  if (seed_drbg() != 0 || fetch_directory() != 0 || load_or_create_account_key() != 0 ||
      derive_jwk() != 0 || settle_key_change() != 0) {
    eab_release();
    return -1;
  }
  g_init_config = config_json;
  g.initialized = 1;
  set_state("inited");
  return 0;
}

bool account_key_was_stored() { return g_key_was_stored; }

int client_reset() {
  clear_cancel();
  forget_tls_sessions();
  if (g_keys_inited) {
    g_cert_key.reset();
    g_keys_inited = 0;
  }
  g_cert_pem[0] = '\0';
  g_key_pem[0] = '\0';
  clear_finalize_info();
  if (!g.initialized) {
    clear_client();
    eab_release();
    wipe(g_init_config);
    return 0;
  }
  g_acct_key.reset();
  std::string config = g_init_config;  // client_init replaces the stored text
  const int rc = client_init(config.c_str());
  wipe(config);
  return rc;
}

}  // namespace quivarel

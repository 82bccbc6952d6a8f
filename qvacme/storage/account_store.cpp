// SPDX-License-Identifier: Apache-2.0
#include "storage/account_store.h"

#include <mbedtls/sha256.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "storage/files.h"

namespace qvacme {
namespace {

constexpr size_t kMaxEscaped = 128;

bool plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

constexpr char kDigestPrefix[] = "sha256-";

// also_underscore: "_" is escaped too (it joins an authority's host and port).
std::string escaped(const std::string& text, bool also_underscore = false) {
  // A text that begins as a digest does is escaped at its first byte, so it
  // never stands for the digest of another.
  const bool digest_like = text.compare(0, sizeof kDigestPrefix - 1, kDigestPrefix) == 0;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain(c) && !(i == 0 && (c == '.' || digest_like)) && !(also_underscore && c == '_')) {
      out += static_cast<char>(c);
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

std::string hashed(const std::string& text) {
  unsigned char digest[32];
  mbedtls_sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0);
  std::string out = kDigestPrefix;
  for (unsigned char b : digest) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// "" is "%00", which is also the escape of a lone NUL: that one takes the
// digest, so no two texts share a component.
std::string safe_component(const std::string& text) {
  if (text.empty()) return "%00";
  const std::string e = escaped(text);
  return e.size() > kMaxEscaped || e == "%00" ? hashed(text) : e;
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

std::string authority_component(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority, port;
  // "[::1]:14000": the brackets hold the colons of the address.
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The host's own "_" is escaped, so the first "_" is the one before the
  // port: host "a_1" and host "a" with port 1 get directories of their own.
  // The escaped form is one to one, so a long one is named by its digest.
  if (host.empty() && port.empty()) return "%00";
  const std::string e = escaped(host, true) + (port.empty() ? "" : "_" + escaped(port));
  return e.size() > kMaxEscaped || e == "%00" ? hashed(e) : e;
}

std::string contact_component(const std::optional<std::string>& email) {
  if (!email) return "default";
  // An address spelled "default" is not the account without one.
  const std::string c = safe_component(*email);
  return c == "default" ? "%64efault" : c;
}

std::string storage_root(const std::string& storage_dir) {
  return parent_of(absolute_path(storage_dir.empty() ? "." : storage_dir));
}

std::string default_account_dir(const std::string& storage_dir) {
  const std::string root = storage_root(storage_dir);
  return root == "/" ? std::string("/") + kAccountStoreName : root + "/" + kAccountStoreName;
}

std::string shared_account_key(const std::string& store, const std::string& directory_url,
                               const std::optional<std::string>& email) {
  return store + "/" + authority_component(directory_url) + "/" + contact_component(email) + "/account.key";
}

std::string account_key_for(const std::string& storage_dir, const std::optional<std::string>& account_dir,
                            const std::string& directory_url, const std::optional<std::string>& email) {
  struct stat st {};
  const std::string own = (storage_dir.empty() ? "." : storage_dir) + "/account.key";
  if (lstat(own.c_str(), &st) == 0) return "";
  return shared_account_key(account_dir ? absolute_path(*account_dir) : default_account_dir(storage_dir),
                            directory_url, email);
}

std::string account_store_problem(const std::string& store, const std::string& key_path) {
  // Where a missing store would be made: in the nearest directory above it
  // that is there, which must be one no one else can change either.
  struct stat st {};
  if (lstat(store.c_str(), &st) != 0 && errno == ENOENT) {
    std::string above = parent_of(store);
    while (above != "/" && above != "." && lstat(above.c_str(), &st) != 0 && errno == ENOENT) above = parent_of(above);
    const std::string why = untrusted_path(above, PathUse::kDirectory);
    return why.empty() ? "" : store + ": to be made in " + why;
  }
  for (std::string dir = store; dir.size() < key_path.size();) {
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return "";
    // The walk from / judges what leads here (a link planted in place of
    // the store too), untrusted_directory the directory itself: ours.
    if (const std::string why = untrusted_path(dir, PathUse::kDirectory); !why.empty()) return why;
    if (const std::string why = untrusted_directory(dir); !why.empty()) return why;
    const size_t next = key_path.find('/', dir.size() + 1);
    if (next == std::string::npos) break;
    dir = key_path.substr(0, next);
  }
  if (lstat(key_path.c_str(), &st) != 0 && errno == ENOENT) return "";
  return untrusted_file(key_path);
}

}  // namespace qvacme

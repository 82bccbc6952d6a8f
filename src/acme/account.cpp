// SPDX-License-Identifier: Apache-2.0
#include "acme/account.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/client.h"
#include "acme/init.h"
#include "acme/jws.h"
#include "acme/keys.h"
#include "acme/problem.h"
#include "acme/response.h"
#include "base/b64url.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "base/storage.h"
#include "base/text.h"

namespace quivarel {
namespace {

// The account as last read: texts as the authority sent them.
struct AccountInfo {
  bool known = false;
  std::string url;
  std::string status;
  std::vector<std::string> contact;
};
AccountInfo g_account;
std::string g_account_out;

// Reads the account object of an answer into g_account.
void note_account(const char *body) {
  g_account = AccountInfo();
  g_account.known = true;
  g_account.url = g.account_url;
  JsonDoc<128> doc;
  if (!body || doc.parse_growing(body, std::strlen(body)) < 1 || doc.type(0) != JSON_OBJECT) return;
  int v = doc.find("status");
  if (v >= 0 && doc.type(v) == JSON_STRING) g_account.status = std::string(doc.text(v));
  v = doc.find("contact");
  if (v >= 0 && doc.type(v) == JSON_ARRAY)
    for (int e = doc.next_child(v, v); e >= 0; e = doc.next_child(v, e))
      if (doc.type(e) == JSON_STRING) g_account.contact.emplace_back(doc.text(e));
}

int require_init() {
  if (!g.initialized) {
    acme_set_error("call acme_init first");
    return -1;
  }
  return 0;
}

// One signed request to the account URL; the answer must be 200.
int post_to_account(const char *payload, const char *what, Response &r) {
  if (find_account() != 0) return -1;
  if (jws_post(g.account_url, payload, kKidForm, r.get()) != 0) return -1;
  if (r->status != 200) {
    acme_set_error("%s HTTP %d: %.300s", what, r->status, r.quoted_body().c_str());
    return -1;
  }
  note_account(r->body);
  return 0;
}

// Wipes a PEM text when it goes out of scope.
struct SecretText {
  unsigned char bytes[4096];
  ~SecretText() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
};

// Key bytes read from a file, wiped when done with.
struct SecretString {
  std::string data;
  ~SecretString() { mbedtls_platform_zeroize(&data[0], data.size()); }
};

void reached(KeyChangeStep step) {
  if (g_key_change_hook) g_key_change_hook(step);
}

// The account key's file and, beside it, the new key of a change that the
// authority may have made. Through a symbolic link both are the target's:
// the link stays, and every rename happens in one directory.
struct KeyFiles {
  std::string path;
  std::string dir, name;
  std::string next;
};

int key_files(KeyFiles &f) {
  char configured[600];
  account_key_path(configured);
  f.path = write_target(configured);
  if (f.path.empty()) {
    acme_set_error("%s: the file it links to has too long a path", configured);
    return -1;
  }
  split_path(f.path, f.dir, f.name);
  f.next = f.path + ".next";
  return 0;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// What the authority says of one key: the key of an account, no account's
// key, or nothing certain (no answer, or an answer that is neither).
enum class KeyHolder { kAccount, kNoAccount, kUnknown };

// newAccount with onlyReturnExisting signed by key: never creates an account.
// why says what was answered when it is not an account.
KeyHolder ask_key_holder(mbedtls_pk_context *key, Response &r, std::string &why) {
  JwsKey signer;
  if (jws_key_for(key, signer) != 0 ||
      jws_post_with_key(signer, g.new_account_url, "{\"onlyReturnExisting\":true}", r.get()) != 0) {
    why = g_err;
    return KeyHolder::kUnknown;
  }
  if ((r->status == 200 || r->status == 201) && r->location[0]) return KeyHolder::kAccount;
  why = "newAccount HTTP " + std::to_string(r->status) + ": " + r.quoted_body();
  return std::strcmp(problem_type(), "urn:ietf:params:acme:error:accountDoesNotExist") == 0
             ? KeyHolder::kNoAccount
             : KeyHolder::kUnknown;
}

// Puts the old key file aside under its replaced- name (a hard link, or the
// old key written anew where no link can be made), then renames the new
// key's file over it, syncing the directory after each. A process ending in
// between leaves both keys on disk, and the next one completes the change.
// 0, or -1 with why in err.
int install_rolled_key(const KeyFiles &f, PkKey &old_key, std::string &err) {
  char aside[128];
  replaced_key_name(f.name.c_str(), (long long)wall_now(), aside);
  const std::string aside_path = f.dir + "/" + aside;
  bool kept = false;
  for (int n = 1; n <= 99 && !kept; n++) {
    std::string candidate = n == 1 ? aside_path : aside_path + "-" + std::to_string(n);
    if (::link(f.path.c_str(), candidate.c_str()) == 0) {
      kept = true;
    } else if (errno != EEXIST) {
      // Some file systems refuse links: write the old key out instead.
      SecretText pem;
      std::string file = candidate.substr(f.dir.size() + 1);
      kept = mbedtls_pk_write_key_pem(old_key.get(), pem.bytes, sizeof pem.bytes) == 0 &&
             write_files(f.dir.c_str(), {{file.c_str(), (const char *)pem.bytes, true}}) == 0;
      break;
    }
  }
  if (!kept) {
    err = "the old key could not be put aside";
    return -1;
  }
  sync_directory(f.dir.c_str());
  reached(KeyChangeStep::kOldKeptAside);
  if (::rename(f.next.c_str(), f.path.c_str()) != 0) {
    err = std::string("renaming ") + f.next + " failed: " + std::strerror(errno);
    return -1;
  }
  sync_directory(f.dir.c_str());
  reached(KeyChangeStep::kNewInPlace);
  return 0;
}

// The authority has the new key: it becomes the client's and the file's.
int complete_key_change(const KeyFiles &f, PkKey &new_key, Response &answer) {
  std::swap(*g_acct_key.get(), *new_key.get());
  if (derive_jwk() != 0) return -1;
  std::string err;
  if (install_rolled_key(f, new_key, err) != 0) {
    acme_set_error("the authority has the new account key, but %s could not take it (%s): "
                   "the new key is in %s",
                   f.path.c_str(), err.c_str(), f.next.c_str());
    return -1;
  }
  note_account(answer->body);
  return 0;
}

// Learns which of the two keys the account has and completes the change
// (0) or, when the old key is confirmed and the new one is no account's,
// drops the new key's file (1). Else -1 with both files kept and the error
// text beginning with context. new_key holds the file's key.
int settle_with(const KeyFiles &f, PkKey &new_key, const std::string &context) {
  std::string why_new, why_old;
  Response by_new;
  const KeyHolder new_holder = ask_key_holder(new_key.get(), by_new, why_new);
  if (new_holder == KeyHolder::kAccount) {
    copy_text(g.account_url, by_new->location);
    return complete_key_change(f, new_key, by_new) == 0 ? 0 : -1;
  }
  Response by_old;
  const KeyHolder old_holder = ask_key_holder(g_acct_key.get(), by_old, why_old);
  if (new_holder == KeyHolder::kNoAccount && old_holder == KeyHolder::kAccount) {
    if (::unlink(f.next.c_str()) != 0 && errno != ENOENT) {
      acme_set_error("%sthe account keeps its old key, but %s cannot be removed: %s", context.c_str(),
                     f.next.c_str(), std::strerror(errno));
      return -1;
    }
    sync_directory(f.dir.c_str());
    copy_text(g.account_url, by_old->location);
    note_account(by_old->body);
    return 1;
  }
  if (new_holder == KeyHolder::kNoAccount && old_holder == KeyHolder::kNoAccount) {
    acme_set_error("%sneither %s nor %s is an account's key at the authority: both are kept, "
                   "and no account is registered while one of them may be the account's",
                   context.c_str(), f.path.c_str(), f.next.c_str());
    return -1;
  }
  const std::string &why = new_holder == KeyHolder::kUnknown ? why_new : why_old;
  // The reason goes last: a long one is what the error text's limit cuts.
  acme_set_error("%swhich key the account has is not known: %s and %s are both kept, and the "
                 "next acme_init or account lookup asks again (%s)",
                 context.c_str(), f.path.c_str(), f.next.c_str(), why.c_str());
  return -1;
}

// Reads the new key's file of a change left unsettled into key.
int read_next_key(const KeyFiles &f, PkKey &key, const std::string &context) {
  SecretString bytes;
  std::string why;
  if (!read_regular_file(f.next.c_str(), 64u << 10, bytes.data, why)) {
    acme_set_error("%s%s cannot be read: %s; it and %s are kept", context.c_str(), f.next.c_str(),
                   why.c_str(), f.path.c_str());
    return -1;
  }
  if (parse_private_key(bytes.data, f.next.c_str(), key) != 0 || !is_p256_key(key)) {
    acme_set_error("%s%s holds no usable key: it and %s are kept, and no account is registered "
                   "while it may hold the account's",
                   context.c_str(), f.next.c_str(), f.path.c_str());
    return -1;
  }
  return 0;
}

// Reads the key file again after another process finished a change.
int reload_account_key(const KeyFiles &f) {
  SecretString bytes;
  std::string why;
  PkKey key;
  if (!read_regular_file(f.path.c_str(), 64u << 10, bytes.data, why) ||
      parse_private_key(bytes.data, f.path.c_str(), key) != 0 || !is_p256_key(key)) {
    acme_set_error("%s: changed by another process and cannot be read again: %s", f.path.c_str(),
                   why.empty() ? "no usable key" : why.c_str());
    return -1;
  }
  std::swap(*g_acct_key.get(), *key.get());
  return derive_jwk();
}

}  // namespace

void (*g_key_change_hook)(KeyChangeStep step) = nullptr;

int settle_key_change() {
  KeyFiles f;
  if (key_files(f) != 0) return -1;
  if (!exists(f.next)) return 0;
  // Processes sharing the key take turns: a rollover in another one holds
  // the lock until its change is settled.
  DirectoryLock turn(f.dir);
  if (!exists(f.next)) return reload_account_key(f);
  const std::string context = "an unfinished account key rollover: ";
  PkKey next_key;
  if (read_next_key(f, next_key, context) != 0) return -1;
  return settle_with(f, next_key, context) < 0 ? -1 : 0;
}

void replaced_key_name(const char *key_file_name, long long unix_time, char (&out)[128]) {
  char stamp[32];
  const std::time_t t = (std::time_t)unix_time;
  struct tm utc;
  if (!gmtime_r(&t, &utc) || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0)
    std::strcpy(stamp, "unknown-time");
  std::snprintf(out, sizeof out, "%.80s.replaced-%s", key_file_name, stamp);
}

int replaced_key_thumbprints(std::vector<std::string> &out) {
  out.clear();
  KeyFiles f;
  if (key_files(f) != 0) return -1;
  const std::string prefix = f.name + ".replaced-";
  std::vector<std::string> names;
  if (DIR *d = ::opendir(f.dir.c_str())) {
    while (const dirent *e = ::readdir(d))
      if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) names.push_back(e->d_name);
    ::closedir(d);
  } else if (errno != ENOENT) {
    acme_set_error("%s: cannot be listed: %s", f.dir.c_str(), std::strerror(errno));
    return -1;
  }
  // The stamp in the name sorts by time.
  std::sort(names.rbegin(), names.rend());
  for (const auto &name : names) {
    const std::string path = f.dir + "/" + name;
    SecretString bytes;
    std::string why;
    PkKey key;
    JwsKey jws;
    if (!read_regular_file(path.c_str(), 64u << 10, bytes.data, why)) {
      acme_set_error("%s cannot be read: %s", path.c_str(), why.c_str());
      return -1;
    }
    if (parse_private_key(bytes.data, path.c_str(), key) != 0 || jws_key_for(key.get(), jws) != 0) return -1;
    unsigned char digest[32];
    if (mbedtls_sha256(reinterpret_cast<const unsigned char *>(jws.jwk.data()), jws.jwk.size(), digest, 0) != 0) {
      acme_set_error("SHA-256 of the JWK of %s failed", path.c_str());
      return -1;
    }
    char text[b64url_length(32) + 1];
    b64url(digest, 32, text);
    out.push_back(text);
  }
  return 0;
}

int find_account() {
  if (g.account_url[0]) return 0;
  if (settle_key_change() != 0) return -1;
  if (g.account_url[0]) return 0;
  Response r;
  if (jws_post(g.new_account_url, "{\"onlyReturnExisting\":true}", kJwkForm, r.get(),
               Effect::kReadsOnly) != 0)
    return -1;
  if ((r->status == 200 || r->status == 201) && r->location[0]) {
    copy_text(g.account_url, r->location);
    note_account(r->body);
    return 0;
  }
  acme_set_error("no account at the authority for the account key: newAccount HTTP %d: %.300s",
                 r->status, r.quoted_body().c_str());
  return -1;
}

int client_account_fetch() {
  clear_error();
  if (require_init() != 0) return -1;
  Response r;
  return post_to_account("", "account fetch", r);
}

int client_account_update(const char *update_json) {
  clear_error();
  if (require_init() != 0) return -1;
  if (!update_json) {
    acme_set_error("update_json is NULL");
    return -1;
  }
  JsonDoc<64> doc;
  int arr = -1;
  if (doc.parse(update_json) < 1 || doc.type(0) != JSON_OBJECT || (arr = doc.find("contact")) < 0 ||
      doc.type(arr) != JSON_ARRAY) {
    acme_set_error("update_json must be {\"contact\":[\"mailto:...\",...]}");
    return -1;
  }
  char payload[kMaxJwsPayload + 1];
  JsonWriter w(payload);
  w.raw("{\"contact\":[");
  bool first = true;
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
    const std::string_view c = doc.text(e);
    if (doc.type(e) != JSON_STRING || c.size() <= 7 || c.substr(0, 7) != "mailto:") {
      acme_set_error("contact %s is not a mailto: address",
                     Response::quoted(std::string(c).c_str()).c_str());
      return -1;
    }
    if (!first) w.raw(",");
    first = false;
    w.str(c);
  }
  w.raw("]}");
  if (w.full()) {
    acme_set_error("contact list too long for a signed request (at most %u bytes)", kMaxJwsPayload);
    return -1;
  }
  Response r;
  return post_to_account(payload, "account update", r);
}

int client_account_deactivate() {
  clear_error();
  if (require_init() != 0) return -1;
  Response r;
  if (post_to_account("{\"status\":\"deactivated\"}", "account deactivation", r) != 0) return -1;
  // The authority takes no more requests from it.
  g.account_url[0] = '\0';
  return 0;
}

int client_account_key_rollover() {
  clear_error();
  if (require_init() != 0) return -1;
  if (!g.key_change_url[0]) {
    acme_set_error("the authority's directory offers no keyChange");
    return -1;
  }
  // Settles a change left unfinished before, so this one starts from the
  // account's key.
  if (find_account() != 0) return -1;
  KeyFiles f;
  if (key_files(f) != 0) return -1;
  DirectoryLock turn(f.dir);

  PkKey fresh;
  JwsKey new_key;
  if (gen_ec_key(fresh) != 0 || jws_key_for(fresh.get(), new_key) != 0) return -1;
  // The inner JWS: signed by the new key, no nonce, the same URL.
  char header[1024], inner_payload[1536];
  JsonWriter h(header), p(inner_payload);
  h.raw("{\"alg\":\"ES256\",\"jwk\":").raw(new_key.jwk).raw(",\"url\":").str(g.key_change_url);
  h.raw("}");
  p.raw("{\"account\":").str(g.account_url).raw(",\"oldKey\":").raw(g.jwk).raw("}");
  std::string inner;
  if (h.full() || p.full()) {
    acme_set_error("keyChange request too long");
    return -1;
  }
  if (jws_sign(new_key, std::string_view(header, h.size()), std::string_view(inner_payload, p.size()),
               inner) != 0)
    return -1;

  // The new key is on disk (file and directory synced) before the authority
  // hears of it: whatever happens from here, the account's key is in one of
  // the two files. A .next already there (another process between the
  // lookup and the lock) may be the account's and is never replaced.
  SecretText pem;
  if (mbedtls_pk_write_key_pem(fresh.get(), pem.bytes, sizeof pem.bytes) != 0) {
    acme_set_error("account key PEM write failed");
    return -1;
  }
  if (const int err = create_file_once(f.next.c_str(), (const char *)pem.bytes, true)) {
    acme_set_error("account key rollover: the new key cannot be stored as %s: %s; nothing was sent",
                   f.next.c_str(),
                   err == EEXIST ? "another rollover left it there" : std::strerror(err));
    return -1;
  }
  reached(KeyChangeStep::kNextStored);
  Response r;
  const bool answered = jws_post(g.key_change_url, inner.c_str(), kKidForm, r.get()) == 0;
  if (answered && r->status == 200) {
    reached(KeyChangeStep::kAnswered);
    return complete_key_change(f, fresh, r);
  }
  if (answered && r->status >= 400 && r->status < 500) {
    // A refusal: the account keeps its key, and the new one is no one's.
    ::unlink(f.next.c_str());
    sync_directory(f.dir.c_str());
    acme_set_error("keyChange HTTP %d: %.300s", r->status, r.quoted_body().c_str());
    return -1;
  }
  // No answer, or one that does not say whether the change was made: the
  // authority is asked which key the account has now.
  const std::string what = answered ? "keyChange HTTP " + std::to_string(r->status) + ": " + r.quoted_body()
                                    : std::string(g_err);
  g.account_url[0] = '\0';  // until the change is settled
  switch (settle_with(f, fresh, "keyChange failed (" + what + "); ")) {
    case 0:
      return 0;
    case 1:
      acme_set_error("keyChange failed (%s); the authority confirms the account still has its old "
                     "key: nothing changed",
                     what.c_str());
      return -1;
  }
  return -1;
}

void clear_account_info() { g_account = AccountInfo(); }

const char *account_info_json() {
  if (!g_account.known) return "";
  std::size_t room = 64 + 6 * (g_account.url.size() + g_account.status.size());
  for (const auto &c : g_account.contact) room += 6 * c.size() + 1;
  g_account_out.assign(room, '\0');
  JsonWriter w(&g_account_out[0], g_account_out.size());
  w.raw("{\"account_url\":").str(g_account.url).raw(",\"status\":").str(g_account.status);
  w.raw(",\"contact\":[");
  for (std::size_t i = 0; i < g_account.contact.size(); i++) {
    if (i) w.raw(",");
    w.str(g_account.contact[i]);
  }
  w.raw("]}");
  return g_account_out.c_str();
}

}  // namespace quivarel

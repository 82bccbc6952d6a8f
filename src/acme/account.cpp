#include "acme/account.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mbedtls/platform_util.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/client.h"
#include "acme/init.h"
#include "acme/jws.h"
#include "acme/keys.h"
#include "acme/response.h"
#include "base/clock.h"
#include "base/error.h"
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

// Splits a file path into its directory and its name.
void split_path(const char *path, std::string &dir, std::string &name) {
  const char *slash = std::strrchr(path, '/');
  if (!slash) {
    dir = ".";
    name = path;
    return;
  }
  dir = slash == path ? "/" : std::string(path, (std::size_t)(slash - path));
  name = slash + 1;
}

// Wipes a PEM text when it goes out of scope.
struct SecretText {
  unsigned char bytes[4096];
  ~SecretText() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
};

// Puts the old key file aside under its replaced- name (a hard link, or the
// old key written anew where no link can be made), then renames the new
// key's file over it. 0, or -1 with why in err.
int install_rolled_key(const char *path, const std::string &dir, const std::string &name,
                       const std::string &next_name, PkKey &old_key, std::string &err) {
  char aside[128];
  replaced_key_name(name.c_str(), (long long)wall_now(), aside);
  std::string aside_path = dir + "/" + aside;
  bool kept = false;
  for (int n = 1; n <= 99 && !kept; n++) {
    std::string candidate = n == 1 ? aside_path : aside_path + "-" + std::to_string(n);
    if (::link(path, candidate.c_str()) == 0) {
      kept = true;
    } else if (errno != EEXIST) {
      // Some file systems refuse links: write the old key out instead.
      SecretText pem;
      std::string file = candidate.substr(dir.size() + 1);
      kept = mbedtls_pk_write_key_pem(old_key.get(), pem.bytes, sizeof pem.bytes) == 0 &&
             write_files(dir.c_str(), {{file.c_str(), (const char *)pem.bytes, true}}) == 0;
      break;
    }
  }
  if (!kept) {
    err = "the old key could not be put aside";
    return -1;
  }
  const std::string next_path = dir + "/" + next_name;
  if (::rename(next_path.c_str(), path) != 0) {
    err = std::string("renaming ") + next_path + " failed: " + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace

void replaced_key_name(const char *key_file_name, long long unix_time, char (&out)[128]) {
  char stamp[32];
  const std::time_t t = (std::time_t)unix_time;
  struct tm utc;
  if (!gmtime_r(&t, &utc) || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0)
    std::strcpy(stamp, "unknown-time");
  std::snprintf(out, sizeof out, "%.80s.replaced-%s", key_file_name, stamp);
}

int find_account() {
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
  if (find_account() != 0) return -1;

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

  // The new key is on disk before the authority hears of it, so it is not
  // lost when the account changes over and the process ends before it is
  // in place.
  char path[600];
  account_key_path(path);
  std::string dir, name;
  split_path(path, dir, name);
  const std::string next_name = name + ".next";
  SecretText pem;
  if (mbedtls_pk_write_key_pem(fresh.get(), pem.bytes, sizeof pem.bytes) != 0) {
    acme_set_error("account key PEM write failed");
    return -1;
  }
  StoreFailure why;
  if (write_files(dir.c_str(), {{next_name.c_str(), (const char *)pem.bytes, true}}, &why) != 0) {
    acme_set_error("account key rollover: the new key cannot be stored in %s: %s; nothing was sent",
                   dir.c_str(), std::strerror(why.error));
    return -1;
  }
  const std::string next_path = dir + "/" + next_name;
  Response r;
  if (jws_post(g.key_change_url, inner.c_str(), kKidForm, r.get()) != 0) {
    ::unlink(next_path.c_str());
    return -1;
  }
  if (r->status != 200) {
    ::unlink(next_path.c_str());
    acme_set_error("keyChange HTTP %d: %.300s", r->status, r.quoted_body().c_str());
    return -1;
  }
  // The authority knows only the new key from here on.
  std::swap(*g_acct_key.get(), *fresh.get());
  if (derive_jwk() != 0) return -1;
  std::string err;
  if (install_rolled_key(path, dir, name, next_name, fresh, err) != 0) {
    acme_set_error("the authority accepted the new account key, but %s could not take it (%s): "
                   "the new key is in %s",
                   path, err.c_str(), next_path.c_str());
    return -1;
  }
  note_account(r->body);
  return 0;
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

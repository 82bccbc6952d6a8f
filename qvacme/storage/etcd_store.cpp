// SPDX-License-Identifier: Apache-2.0
#include "storage/etcd_store.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include "shared/http.h"
#include "shared/json.h"
#include "shared/stop.h"
#include "shared/text.h"
#include "storage/etcd_answers.h"
#include "storage/files.h"

namespace qvacme {
namespace {

constexpr char kLockPrefix[] = "locks/";
// A range answer holds a page of values, each up to etcd's request limit
// (1.5 MiB by default) and base64 on the wire.
constexpr size_t kMaxStoreAnswerBytes = size_t{8} << 20;
constexpr int kPageSize = 64;

// The smallest key after every key that starts with prefix (etcd's
// range_end), or "\0" for all keys when nothing follows (prefix all 0xff).
std::string prefix_end(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) != 0xff) {
      prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');
}

// Errors of etcd's after which the request was not carried out, so another
// member may be asked. "request timed out" and "context deadline exceeded"
// are not among them for a change: it may have been committed all the same.
bool refused_before_applied(const std::string& message) {
  for (const char* m : {"etcdserver: no leader", "etcdserver: not capable", "etcdserver: too many requests",
                        "etcdserver: leader changed", "etcdserver: server stopped",
                        "etcdserver: unhealthy cluster"})
    if (message.find(m) != std::string::npos) return true;
  return false;
}

bool no_answer_in_time(const std::string& message) {
  return message.find("request timed out") != std::string::npos ||
         message.find("context deadline exceeded") != std::string::npos;
}

}  // namespace

namespace etcd {

int64_t int_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.find(name);
  if (!m || (!m->is(JsonValue::Type::kString) && !m->is(JsonValue::Type::kNumber))) return 0;
  int64_t out = 0;
  const char* end = m->text.data() + m->text.size();
  const auto [at, ec] = std::from_chars(m->text.data(), end, out);
  return ec == std::errc() && at == end ? out : 0;
}

bool bool_member(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.find(name);
  return m && m->is(JsonValue::Type::kBool) && m->text == "true";
}

bool read_kv(const JsonValue& kv, std::string& key, StoredValue& out) {
  if (!from_base64(kv.string_or("key"), key)) return false;
  if (!from_base64(kv.string_or("value"), out.value)) return false;
  out.mod_revision = int_member(kv, "mod_revision");
  out.create_revision = int_member(kv, "create_revision");
  return true;
}

bool read_range_page(const JsonValue& answer, const std::string& root, const std::string& prefix,
                     const std::string& from, std::vector<StoreEntry>& entries, std::string& last) {
  last.clear();
  const std::string under = root + prefix;
  const JsonValue* kvs = answer.find("kvs");
  for (const JsonValue& kv : kvs ? kvs->items : std::vector<JsonValue>{}) {
    StoreEntry e;
    // A key outside the range asked would be cut wrongly, or turn the
    // paging back.
    if (!read_kv(kv, last, e.stored) || last.compare(0, under.size(), under) != 0 || last < from) return false;
    e.key = last.substr(root.size());
    // The locks are the store's workings, as the lock files are in a tree.
    if (e.key.rfind(kLockPrefix, 0) == 0 && prefix.rfind(kLockPrefix, 0) != 0) continue;
    entries.push_back(std::move(e));
  }
  return true;
}

bool read_answer(int status, const std::string& body, JsonValue& answer, std::string& message) {
  JsonValue parsed;
  if (!parse_json(body, parsed)) parsed = JsonValue{};
  // keepalive answers one JSON object per line.
  if (parsed.is(JsonValue::Type::kNull)) {
    const std::string first = body.substr(0, body.find('\n'));
    if (!parse_json(first, parsed)) parsed = JsonValue{};
  }
  if (status == 200 && parsed.is(JsonValue::Type::kObject)) {
    const JsonValue* error = parsed.find("error");
    if (!error) {
      answer = std::move(parsed);
      return true;
    }
    message = error->is(JsonValue::Type::kObject) ? error->string_or("message") : error->text;
  } else {
    message = parsed.is(JsonValue::Type::kObject) ? parsed.string_or("message", parsed.string_or("error")) : "";
  }
  return false;
}

Credentials::~Credentials() {
  wipe_text(user);
  wipe_text(password);
}

bool parse_credentials(const std::string& text, const std::string& path, Credentials& out, std::string& why) {
  bool ok = true;
  size_t start = 0;
  int line_number = 0;
  while (ok && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    const std::string name(line.substr(0, eq == std::string_view::npos ? 0 : eq));
    if (name == "ETCD_USER") {
      out.user.assign(line.substr(eq + 1));
    } else if (name == "ETCD_PASSWORD") {
      out.password.assign(line.substr(eq + 1));
    } else {
      why = path + ": line " + std::to_string(line_number) +
            (name.empty() ? ": not NAME=VALUE" : ": " + printable(name) + " is not read (ETCD_USER, ETCD_PASSWORD)");
      ok = false;
    }
  }
  if (ok && (out.user.empty() || out.password.empty())) {
    why = path + ": wanted both ETCD_USER and ETCD_PASSWORD";
    ok = false;
  }
  return ok;
}

}  // namespace etcd

namespace {

using namespace etcd;

// The credentials file at path, a secret file.
bool read_credentials(const std::string& path, Credentials& out, std::string& why) {
  std::optional<std::string> text = read_secret_file(path, why);
  if (!text) return false;
  const bool ok = parse_credentials(*text, path, out, why);
  wipe_text(*text);
  return ok;
}

class EtcdStore : public Store {
 public:
  EtcdStore(const EtcdOptions& options, Credentials* credentials) : o_(options) {
    if (credentials) {
      user_ = credentials->user;
      password_ = credentials->password;
    }
    scheme_ = o_.url.tls ? "https://" : "http://";
    root_ = o_.url.prefix + "/";
    if (o_.holder.empty()) {
      char host[256] = "";
      gethostname(host, sizeof host - 1);
      o_.holder = std::string(host) + " pid " + std::to_string(getpid());
    }
  }
  ~EtcdStore() override {
    wipe_text(password_);
    wipe_text(token_);
  }

  StoreTraits traits() const override { return {true, false, 1 << 20}; }

  std::string where() const override {
    std::string out = o_.url.tls ? "etcds://" : "etcd://";
    for (size_t i = 0; i < o_.url.endpoints.size(); ++i) out += (i ? "," : "") + o_.url.endpoints[i];
    return out + "/" + o_.url.prefix;
  }

  bool get(const std::string& key, std::optional<StoredValue>& value, std::string& why) override {
    value.reset();
    if (!valid_key(key, why)) return false;
    JsonWriter w;
    w.begin_object().key("key").string(base64(root_ + key)).end_object();
    JsonValue answer;
    if (!call("/v3/kv/range", w.text(), true, answer, why)) return false;
    return one_kv(answer, key, value, why);
  }

  bool list(const std::string& prefix, bool with_values, std::vector<StoreEntry>& entries,
            std::string& why) override {
    entries.clear();
    const std::string end = base64(prefix_end(root_ + prefix));
    std::string from = root_ + prefix;
    int64_t revision = 0;
    // Pages read at the revision of the first, so the list is one moment's.
    for (;;) {
      JsonWriter w;
      w.begin_object().key("key").string(base64(from)).key("range_end").string(end);
      w.key("limit").number(kPageSize);
      if (revision) w.key("revision").number(revision);
      if (!with_values) w.key("keys_only").boolean(true);
      w.end_object();
      JsonValue answer;
      if (!call("/v3/kv/range", w.text(), true, answer, why)) return false;
      if (!revision) {
        const JsonValue* header = answer.find("header");
        revision = header ? int_member(*header, "revision") : 0;
      }
      std::string last;
      if (!read_range_page(answer, root_, prefix, from, entries, last)) {
        why = where() + ": a range answer that is not base64 or not of the keys asked";
        return false;
      }
      if (!bool_member(answer, "more") || last.empty()) return true;
      from = last + '\0';
    }
  }

  WriteResult write(const std::vector<StoreChange>& changes, const std::vector<StoreExpect>& expect,
                    const StoreGuard* guard, std::string& why) override {
    std::set<std::string> seen;
    for (const StoreChange& c : changes) {
      if (!valid_value_key(c.key, why)) return WriteResult::kFailed;
      if (!seen.insert(c.key).second) {
        why = "key " + printable(c.key) + " changed twice in one write";
        return WriteResult::kFailed;
      }
    }
    for (const StoreExpect& e : expect)
      if (!valid_key(e.key, why)) return WriteResult::kFailed;
    JsonWriter w;
    w.begin_object().key("compare").begin_array();
    if (guard) guard_compares(w, *guard);
    for (const StoreExpect& e : expect)
      w.begin_object().key("target").string("MOD").key("key").string(base64(root_ + e.key))
          .key("modRevision").number(e.mod_revision).end_object();
    w.end_array().key("success").begin_array();
    for (const StoreChange& c : changes) {
      if (c.kind == StoreChange::Kind::kPut)
        w.begin_object().key("requestPut").begin_object().key("key").string(base64(root_ + c.key))
            .key("value").string(base64(c.value)).end_object().end_object();
      else
        w.begin_object().key("requestDeleteRange").begin_object().key("key").string(base64(root_ + c.key))
            .end_object().end_object();
    }
    w.end_array();
    // On failure the lock key comes back, to tell a lost lock from a changed key.
    if (guard)
      w.key("failure").begin_array().begin_object().key("requestRange").begin_object()
          .key("key").string(base64(root_ + guard->key)).end_object().end_object().end_array();
    w.end_object();
    JsonValue answer;
    if (!call("/v3/kv/txn", w.text(), false, answer, why)) return WriteResult::kFailed;
    if (bool_member(answer, "succeeded")) return WriteResult::kWritten;
    if (guard && !guard_holds(answer, *guard)) {
      why = "lock " + printable(guard->key) + " is no longer held (its lease ended): nothing written";
      return WriteResult::kLockLost;
    }
    why = "a key changed since it was read: nothing written";
    return WriteResult::kChanged;
  }

  LockResult try_lock(const std::string& name, int ttl_seconds, HeldLock& lock, std::string& why) override {
    lock = HeldLock{};
    const std::string key = kLockPrefix + name;
    if (!valid_key(name, why)) return LockResult::kFailed;
    if (ttl_seconds < 1) {
      why = "lock " + printable(name) + ": a time to live under 1 s";
      return LockResult::kFailed;
    }
    JsonValue answer;
    JsonWriter grant;
    grant.begin_object().key("TTL").number(ttl_seconds).end_object();
    // A lease granted twice (an answer lost) is only a lease that expires.
    if (!call("/v3/lease/grant", grant.text(), true, answer, why)) return LockResult::kFailed;
    const int64_t lease = int_member(answer, "ID");
    if (!lease) {
      why = where() + ": lease grant without an ID: " + printable(answer.string_or("error"));
      return LockResult::kFailed;
    }
    const std::string full = base64(root_ + key);
    JsonWriter w;
    w.begin_object().key("compare").begin_array().begin_object().key("target").string("CREATE")
        .key("key").string(full).key("createRevision").number(0).end_object().end_array();
    w.key("success").begin_array().begin_object().key("requestPut").begin_object().key("key").string(full)
        .key("value").string(base64(o_.holder)).key("lease").number(lease).end_object().end_object().end_array();
    w.key("failure").begin_array().begin_object().key("requestRange").begin_object().key("key").string(full)
        .end_object().end_object().end_array().end_object();
    lock = HeldLock{name, key, lease, 0, ttl_seconds};
    std::string txn_why;
    if (!call("/v3/kv/txn", w.text(), false, answer, txn_why)) {
      // The answer was lost, not necessarily the lock: the key tells.
      lock.revision = revision_with_lease(key, lease);
      if (lock.revision) return LockResult::kHeld;
      why = txn_why;
      release(lease);
      lock = HeldLock{};
      return LockResult::kFailed;
    }
    if (bool_member(answer, "succeeded")) {
      const JsonValue* header = answer.find("header");
      lock.revision = header ? int_member(*header, "revision") : 0;
      if (lock.revision) return LockResult::kHeld;
      why = where() + ": a transaction answer without a revision";
      release(lease);
      lock = HeldLock{};
      return LockResult::kFailed;
    }
    release(lease);
    lock = HeldLock{};
    std::optional<StoredValue> holder;
    std::string ignored;
    one_kv(first_range(answer), key, holder, ignored);
    why = "lock " + printable(name) + " is held" + (holder ? " by " + printable(holder->value) : std::string());
    return LockResult::kBusy;
  }

  bool unlock(HeldLock& lock, std::string& why) override {
    const int64_t lease = lock.lease;
    lock = HeldLock{};
    if (!lease) return true;
    JsonValue answer;
    std::string revoke_why;
    if (revoke(lease, answer, revoke_why)) return true;
    why = "unlocking: " + revoke_why;
    return false;
  }

  bool keep_alive(const HeldLock& lock, bool& lost, std::string& why) override {
    lost = false;
    JsonWriter w;
    w.begin_object().key("ID").number(lock.lease).end_object();
    JsonValue answer;
    if (!call("/v3/lease/keepalive", w.text(), true, answer, why)) return false;
    const JsonValue* result = answer.find("result");
    if (!result || int_member(*result, "TTL") <= 0) {
      lost = true;
      why = "lock " + printable(lock.name) + ": its lease has ended";
      return false;
    }
    return true;
  }

  // The first call: authenticates when there are credentials, so a wrong
  // password shows when the store is opened.
  bool start(std::string& why) { return user_.empty() || authenticate(why); }

 private:
  bool valid_key(const std::string& key, std::string& why) const {
    why = bad_store_key(key);
    return why.empty();
  }

  // A value's key: not under locks/, which holds the locks.
  bool valid_value_key(const std::string& key, std::string& why) const {
    if (!valid_key(key, why)) return false;
    if (key.rfind(kLockPrefix, 0) == 0) why = "key " + printable(key) + ": locks/ holds the locks, not values";
    return why.empty();
  }

  void guard_compares(JsonWriter& w, const StoreGuard& g) const {
    const std::string key = base64(root_ + g.key);
    w.begin_object().key("target").string("LEASE").key("key").string(key).key("lease").number(g.lease).end_object();
    w.begin_object().key("target").string("CREATE").key("key").string(key).key("createRevision").number(g.revision)
        .end_object();
  }

  static const JsonValue& first_range(const JsonValue& txn_answer) {
    static const JsonValue none;
    const JsonValue* responses = txn_answer.find("responses");
    if (!responses || responses->items.empty()) return none;
    const JsonValue* range = responses->items[0].find("response_range");
    return range ? *range : none;
  }

  // The failure branch's range of the lock key: does it still hold our lease?
  bool guard_holds(const JsonValue& txn_answer, const StoreGuard& g) const {
    const JsonValue* kvs = first_range(txn_answer).find("kvs");
    if (!kvs || kvs->items.empty()) return false;
    return int_member(kvs->items[0], "lease") == g.lease && int_member(kvs->items[0], "create_revision") == g.revision;
  }

  bool one_kv(const JsonValue& range, const std::string& key, std::optional<StoredValue>& value,
              std::string& why) const {
    const JsonValue* kvs = range.find("kvs");
    if (!kvs || kvs->items.empty()) return true;
    std::string full;
    StoredValue v;
    if (!read_kv(kvs->items[0], full, v) || full != root_ + key) {
      why = where() + ": a range answer for " + printable(key) + " that does not fit";
      return false;
    }
    value = std::move(v);
    return true;
  }

  // The create revision of the lock key when it carries lease (after a
  // lost answer), else 0.
  int64_t revision_with_lease(const std::string& key, int64_t lease) {
    JsonWriter w;
    w.begin_object().key("key").string(base64(root_ + key)).end_object();
    JsonValue answer;
    std::string why;
    if (!call("/v3/kv/range", w.text(), true, answer, why)) return 0;
    const JsonValue* kvs = answer.find("kvs");
    if (!kvs || kvs->items.empty() || int_member(kvs->items[0], "lease") != lease) return 0;
    return int_member(kvs->items[0], "create_revision");
  }

  bool revoke(int64_t lease, JsonValue& answer, std::string& why) {
    JsonWriter w;
    w.begin_object().key("ID").number(lease).end_object();
    if (call("/v3/lease/revoke", w.text(), true, answer, why)) return true;
    // Revoked before, or lapsed: what unlocking wants.
    return why.find("requested lease not found") != std::string::npos;
  }

  void release(int64_t lease) {
    JsonValue answer;
    std::string ignored;
    revoke(lease, answer, ignored);
  }

  bool authenticate(std::string& why) {
    JsonWriter w;
    w.begin_object().key("name").string(user_).key("password").string(password_).end_object();
    std::string body = w.text();
    JsonValue answer;
    const bool ok = call("/v3/auth/authenticate", body, true, answer, why, false);
    wipe_text(body);
    if (!ok) return false;
    std::string token = answer.string_or("token");
    if (token.empty()) {
      why = where() + ": authentication answered without a token";
      return false;
    }
    std::lock_guard<std::mutex> hold(token_mutex_);
    wipe_text(token_);
    token_ = std::move(token);
    return true;
  }

  // Sends body to path on one member after another, from the one that
  // answered last, until one answers. repeatable: the request may be sent
  // again when an answer was lost (a read, a lease call); a change is sent
  // to another member only when it cannot have been carried out.
  bool call(const char* path, const std::string& body, bool repeatable, JsonValue& answer, std::string& why,
            bool with_token = true) {
    const auto& endpoints = o_.url.endpoints;
    const size_t n = endpoints.size();
    const auto deadline = Clock::now() + std::chrono::seconds(o_.request_seconds * static_cast<int>(n + 1));
    const unsigned stops = stop_count();
    std::string failures;
    std::string earlier;  // the round before, when this one ran out of time
    bool slow_member = false;  // one that took a request and gave no answer in time
    bool authenticated_again = false;
    // A member that answers "no leader" is up while the others elect one:
    // the round starts again after a pause, until the time is up.
    bool member_up = false;
    for (size_t tried = 0;; ++tried) {
      if (tried == n) {
        if (!member_up || pause_unless_stopped(std::chrono::milliseconds(200))) break;
        tried = 0;
        member_up = false;
        earlier = std::move(failures);
        failures.clear();
      }
      const size_t at = (preferred_.load() + tried) % n;
      const std::string& endpoint = endpoints[at];
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
      if (left < 1) break;
      HttpRequest request;
      request.method = "POST";
      request.url = scheme_ + endpoint + path;
      request.headers.push_back("Content-Type: application/json");
      if (with_token) {
        std::lock_guard<std::mutex> hold(token_mutex_);
        if (!token_.empty()) request.headers.push_back("Authorization: " + token_);
      }
      request.body = body;
      request.timeout_seconds = static_cast<int>(std::min<long long>(left, o_.request_seconds));
      request.ca_file = o_.ca_file;
      request.client_cert_file = o_.cert_file;
      request.client_key_file = o_.key_file;
      request.use_proxy = false;
      request.max_answer_bytes = kMaxStoreAnswerBytes;
      HttpResponse response;
      std::string failed;
      const bool answered = http_request(request, response, failed);
      for (std::string& h : request.headers) wipe_text(h);
      wipe_text(request.body);
      if (stop_count() != stops) {
        why = where() + ": " + (failed.empty() ? "interrupted by signal " + std::to_string(stop_signal()) : failed);
        return false;
      }
      std::string message;
      if (answered) {
        if (read_answer(response.status, response.body, answer, message)) {
          preferred_.store(at);
          return true;
        }
        if (message.empty()) message = http_failure(request, response);
        if (message.find("invalid auth token") != std::string::npos && with_token && !user_.empty() &&
            !authenticated_again) {
          // Tokens expire (simple tokens after 5 minutes idle): once more.
          authenticated_again = true;
          std::string auth_why;
          if (!authenticate(auth_why)) {
            why = auth_why;
            return false;
          }
          // The same member again: tried comes back to this value.
          tried -= 1;
          continue;
        }
        const bool unavailable = refused_before_applied(message) || no_answer_in_time(message);
        if (!unavailable) {
          why = where() + ": " + endpoint + ": " + printable(message);
          return false;
        }
        if (no_answer_in_time(message))
          slow_member = true;
        else
          member_up = true;
        if (!repeatable && !refused_before_applied(message)) {
          why = where() + ": " + endpoint + ": " + printable(message) +
                " (the change may or may not have been made)";
          return false;
        }
      } else {
        message = failed.substr(failed.find(": ") == std::string::npos ? 0 : failed.find(": ") + 2);
        if (message.find("timed out") != std::string::npos) slow_member = true;
        if (!repeatable && !response.unsent) {
          why = where() + ": " + endpoint + ": " + message + " (the change may or may not have been made)";
          return false;
        }
      }
      failures += (failures.empty() ? "" : "; ") + endpoint + ": " + printable(message);
    }
    if (stop_count() != stops) {
      why = where() + ": interrupted by signal " + std::to_string(stop_signal());
      return false;
    }
    why = where() + ": no member answered" + (slow_member ? " (no quorum: are most members up?)" : "") + ": " +
          (!failures.empty() ? failures : !earlier.empty() ? earlier : "out of time");
    return false;
  }

  EtcdOptions o_;
  std::string scheme_;
  std::string root_;
  std::string user_;
  std::string password_;
  std::mutex token_mutex_;
  std::string token_;
  std::atomic<size_t> preferred_{0};
};

bool parse_endpoint(const std::string& text, std::string& endpoint, std::string& why) {
  std::string host;
  std::string port = "2379";
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      why = "an IPv6 address without ]";
      return false;
    }
    host = text.substr(0, close + 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        why = "something after ] that is not :PORT";
        return false;
      }
      port = text.substr(close + 2);
    }
    for (const char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        why = "IPv6 address " + printable(host) + " with a character other than hex digits, : and .";
        return false;
      }
  } else {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
    for (const char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
        why = "host " + printable(host) + " with a character other than letters, digits, - and .";
        return false;
      }
  }
  if (host.empty() || host == "[]") {
    why = "a member without a host";
    return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    why = "port " + printable(port) + " is not 1 to 65535";
    return false;
  }
  endpoint = host + ":" + std::to_string(std::stoi(port));
  return true;
}

}  // namespace

bool is_etcd_url(const std::string& text) { return text.rfind("etcd://", 0) == 0 || text.rfind("etcds://", 0) == 0; }

bool parse_etcd_url(const std::string& text, EtcdUrl& url, std::string& why) {
  url = EtcdUrl{};
  // The URL as messages show it: without a password someone put there.
  std::string safe = text;
  const size_t host = safe.find("://");
  const size_t at = safe.rfind('@', safe.find('/', host == std::string::npos ? 0 : host + 3));
  if (host != std::string::npos && at != std::string::npos && at > host) safe.erase(host + 3, at + 1 - (host + 3));
  const std::string shown = printable(safe) + ": ";
  if (!is_etcd_url(text)) {
    why = shown + "not etcd://HOST:PORT[,HOST:PORT...]/PREFIX or etcds://...";
    return false;
  }
  url.tls = text[4] == 's';
  const size_t start = url.tls ? 8 : 7;
  const size_t slash = text.find('/', start);
  const std::string members = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (members.find('@') != std::string::npos) {
    why = shown + "a user or password in the URL: give them in the credentials file";
    return false;
  }
  if (text.find_first_of("?#") != std::string::npos) {
    why = shown + "a query or fragment: the URL is members and a prefix only";
    return false;
  }
  size_t from = 0;
  while (from <= members.size()) {
    const size_t comma = members.find(',', from);
    const std::string one = members.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    std::string endpoint, endpoint_why;
    if (!parse_endpoint(one, endpoint, endpoint_why)) {
      why = shown + endpoint_why;
      return false;
    }
    url.endpoints.push_back(endpoint);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  std::string prefix = slash == std::string::npos ? "" : text.substr(slash + 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) {
    why = shown + "no prefix: the keys go under /PREFIX (etcd://HOST:PORT/qvacme)";
    return false;
  }
  const std::string bad = bad_store_key(prefix);
  if (!bad.empty()) {
    why = shown + "prefix " + bad.substr(bad.find(": ") == std::string::npos ? 0 : bad.find(": ") + 2);
    return false;
  }
  url.prefix = prefix;
  return true;
}

std::unique_ptr<Store> open_etcd_store(const EtcdOptions& options, std::string& why) {
  if (options.url.endpoints.empty() || options.url.prefix.empty()) {
    why = "an etcd store without members or prefix";
    return nullptr;
  }
  if (!options.url.tls && (options.ca_file || options.cert_file || options.key_file)) {
    why = "a CA or client certificate for an etcd:// store: use etcds:// for TLS";
    return nullptr;
  }
  if (options.cert_file.has_value() != options.key_file.has_value()) {
    why = "a client certificate wants its key, and a key its certificate";
    return nullptr;
  }
  for (const auto* file : {&options.ca_file, &options.cert_file})
    if (*file && !read_whole(**file, why)) return nullptr;
  if (options.key_file) {
    std::optional<std::string> key = read_secret_file(*options.key_file, why);
    if (!key) return nullptr;
    wipe_text(*key);
  }
  Credentials credentials;
  if (options.credentials_file && !read_credentials(*options.credentials_file, credentials, why)) return nullptr;
  if (!load_libcurl().empty()) {
    why = load_libcurl();
    return nullptr;
  }
  auto store = std::make_unique<EtcdStore>(options, options.credentials_file ? &credentials : nullptr);
  if (!store->start(why)) return nullptr;
  return store;
}

}  // namespace qvacme

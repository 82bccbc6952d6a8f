// SPDX-License-Identifier: Apache-2.0
// What the etcd store reads from outside: the JSON gateway's answers and
// the credentials file. Pure functions over the text, apart from the
// requests, so that they can be checked without a cluster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"
#include "storage/store.h"

namespace qvacme {
namespace etcd {

// An int64 member: the gateway writes them as strings of digits ("42").
// 0 when missing, or not all digits (an optional '-' first), or too large.
int64_t int_member(const JsonValue& v, std::string_view name);

bool bool_member(const JsonValue& v, std::string_view name);

// One kv of a range answer: its key and value decoded from base64.
bool read_kv(const JsonValue& kv, std::string& key, StoredValue& out);

// The kvs of one page of a range answer for the keys from `from` on under
// root + prefix, appended to entries without root; the locks are left out
// unless prefix is under locks/. last is the page's last key (root
// included), "" when the page is empty. False when a kv is not base64 or
// its key is before from or not under root + prefix.
bool read_range_page(const JsonValue& answer, const std::string& root, const std::string& prefix,
                     const std::string& from, std::vector<StoreEntry>& entries, std::string& last);

// An answer of HTTP status status: true with answer when it is a JSON object
// (the first line's, for keepalive's one object a line) that holds no
// error; false with message, what its error says ("" when it says nothing).
bool read_answer(int status, const std::string& body, JsonValue& answer, std::string& message);

struct Credentials {
  std::string user;
  std::string password;
  ~Credentials();
};

// text, the credentials file at path: ETCD_USER=... and ETCD_PASSWORD=...
// lines; blank lines and lines starting with # are skipped. False with why,
// which names a line but no value.
bool parse_credentials(const std::string& text, const std::string& path, Credentials& out, std::string& why);

}  // namespace etcd
}  // namespace qvacme

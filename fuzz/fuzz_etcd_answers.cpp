// SPDX-License-Identifier: Apache-2.0
// What the etcd store reads: the JSON gateway's answers as they come (first
// byte 0 mod 3; its top bit makes the status 500), a range answer the
// target writes itself from the input's keys, values and revisions (1), and
// the credentials file (2). An answer taken holds no error, a page holds
// only keys of the range asked, a written page reads back exactly what it
// says in base64 and decimal, and a refused credentials file is one line
// naming a line, never a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/json.h"
#include "shared/text.h"
#include "storage/etcd_answers.h"
#include "utf8_check.h"

namespace {

using qvacme::JsonValue;
namespace etcd = qvacme::etcd;

constexpr char kRoot[] = "fleet/";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What int_member may give for a member's text: the number it spells in
// decimal, or 0.
void check_int(const JsonValue& v, const char* name) {
  const int64_t n = etcd::int_member(v, name);
  if (n == 0) return;
  const JsonValue* m = v.find(name);
  check(m != nullptr);
  // Leading zeros spell the same number.
  std::string digits = m->text;
  const size_t sign = !digits.empty() && digits[0] == '-' ? 1 : 0;
  digits.erase(sign, digits.find_first_not_of('0', sign) - sign);
  check(digits == std::to_string(n));
}

void check_page(const JsonValue& answer, const std::string& prefix) {
  const std::string from = kRoot + prefix;
  std::vector<qvacme::StoreEntry> entries;
  std::string last;
  if (!etcd::read_range_page(answer, kRoot, prefix, from, entries, last)) return;
  check(last.empty() || (last.compare(0, from.size(), from) == 0 && last >= from));
  for (const auto& e : entries) {
    check(e.key.compare(0, prefix.size(), prefix) == 0);
    check(prefix.rfind("locks/", 0) == 0 || e.key.rfind("locks/", 0) != 0);
  }
}

void raw_answer(int status, const std::string& body) {
  JsonValue answer;
  std::string message;
  if (!etcd::read_answer(status, body, answer, message)) return;
  check(status == 200 && answer.is(JsonValue::Type::kObject) && answer.find("error") == nullptr);
  for (const char* name : {"ID", "TTL"}) check_int(answer, name);
  if (const JsonValue* header = answer.find("header")) check_int(*header, "revision");
  if (const JsonValue* result = answer.find("result"))  // keepalive's
    for (const char* name : {"ID", "TTL"}) check_int(*result, name);
  if (const JsonValue* kvs = answer.find("kvs"))
    for (const JsonValue& kv : kvs->items)
      for (const char* name : {"mod_revision", "create_revision", "lease"}) check_int(kv, name);
  for (const char* prefix : {"", "certs/", "locks/"}) check_page(answer, prefix);
}

// The input as kvs: each a key, a value and a revision, split at 0xff
// bytes. The answer is written as the gateway writes one, in both of its
// shapes (one object, and keepalive's object a line).
void written_page(const std::string& input) {
  std::vector<std::string> parts(1);
  for (char c : input) {
    if (static_cast<unsigned char>(c) == 0xff)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  struct Kv {
    std::string key, value;
    int64_t revision;
  };
  std::vector<Kv> kvs;
  for (size_t i = 0; i < parts.size(); i += 3) {
    uint64_t revision = 0;
    for (char c : i + 2 < parts.size() ? parts[i + 2] : std::string()) revision = revision * 31 + (c & 0x7f);
    kvs.push_back({parts[i], i + 1 < parts.size() ? parts[i + 1] : "", static_cast<int64_t>(revision >> 2)});
  }
  qvacme::JsonWriter w;
  w.begin_object().key("header").begin_object().key("revision").string("77").end_object();
  w.key("kvs").begin_array();
  for (const Kv& kv : kvs)
    w.begin_object().key("key").string(qvacme::base64(kRoot + kv.key)).key("value").string(qvacme::base64(kv.value))
        .key("mod_revision").string(std::to_string(kv.revision)).key("create_revision")
        .string(std::to_string(kv.revision + 1)).end_object();
  w.end_array().key("more").boolean(true).end_object();

  for (const std::string& body : {w.text(), w.text() + "\n{\"result\":" + input}) {
    JsonValue answer;
    std::string message;
    check(etcd::read_answer(200, body, answer, message));
    check(etcd::bool_member(answer, "more") && etcd::int_member(*answer.find("header"), "revision") == 77);
    std::vector<qvacme::StoreEntry> entries;
    std::string last;
    check(etcd::read_range_page(answer, kRoot, "", kRoot, entries, last));
    size_t at = 0;
    for (const Kv& kv : kvs) {
      if (kv.key.rfind("locks/", 0) == 0) continue;
      check(at < entries.size());
      const qvacme::StoreEntry& e = entries[at++];
      check(e.key == kv.key && e.stored.value == kv.value);
      check(e.stored.mod_revision == kv.revision && e.stored.create_revision == kv.revision + 1);
    }
    check(at == entries.size());
    check(last == (kvs.empty() ? std::string() : kRoot + kvs.back().key));
    // A page that goes back before where it was asked from is refused.
    if (!kvs.empty()) check(!etcd::read_range_page(answer, kRoot, "", last + '\0', entries, last));
  }
}

// "creds: line N: not NAME=VALUE", "creds: line N: NAME is not read (...)"
// with the line's name, or "creds: wanted both ...".
void credentials(const std::string& text) {
  etcd::Credentials read;
  std::string why;
  if (etcd::parse_credentials(text, "creds", read, why)) {
    for (const std::string* v : {&read.user, &read.password}) {
      check(!v->empty() && v->find('\n') == std::string::npos);
      check(v->back() != '\r' && v->back() != ' ' && v->back() != '\t');
    }
    return;
  }
  check(qvfuzz::one_line(why) && qvfuzz::valid_utf8(why));
  if (why == "creds: wanted both ETCD_USER and ETCD_PASSWORD") return;
  const std::string head = "creds: line ";
  check(why.compare(0, head.size(), head) == 0);
  size_t at = head.size(), number = 0;
  while (at < why.size() && why[at] >= '0' && why[at] <= '9') number = number * 10 + (why[at++] - '0');
  check(number >= 1);
  // The line the message names, as the reader cut it.
  size_t start = 0;
  for (size_t n = 1; n < number; ++n) start = text.find('\n', start) + 1;
  std::string line = text.substr(start, text.find('\n', start) - start);
  const std::string rest = why.substr(at);
  if (rest == ": not NAME=VALUE") {
    check(line.find('=') == std::string::npos || line.find('=') == 0);
    return;
  }
  check(rest == ": " + qvacme::printable(line.substr(0, line.find('='))) + " is not read (ETCD_USER, ETCD_PASSWORD)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: raw_answer(data[0] & 0x80 ? 500 : 200, body); break;
    case 1: written_page(body); break;
    default: credentials(body); break;
  }
  return 0;
}

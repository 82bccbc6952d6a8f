// SPDX-License-Identifier: Apache-2.0
// The tokenizer and the lookups every reader of a response body performs:
// member lookup at the root and inside found objects, child walks, and
// value copies into small fixed fields. Every token handed out must lie
// inside the text, and nothing may read past the token count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "acme/client.h"
#include "acme/directory.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "utf8_check.h"

namespace {

using namespace quivarel;
using qvfuzz::valid_json;
using qvfuzz::valid_utf8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::string_view kKeys[] = {"status",   "type",   "url",     "token",      "challenges",
                                  "finalize", "domains", "identifier", "authorizations",
                                  "newNonce", "value",  "detail",  ""};

// Token arrays and text live in blocks of exactly their size, so a read one
// past the end shows under the address sanitizer.
void run(const char *js, uint64_t len, uint32_t cap) {
  std::unique_ptr<json_token[]> tokens(new json_token[cap]);
  json_parser p;
  json_reset(&p);
  int32_t n = jsmn_parse(&p, js, len, tokens.get(), cap);
  check(n >= JSON_ERROR_PART && n <= (int32_t)cap);
  if (n <= 0) return;

  for (int i = 0; i < n; i++) {
    const json_token &t = tokens[i];
    check(t.start >= 0 && t.start <= t.end && (uint64_t)t.end <= len);
    check(t.parent >= -1 && t.parent < i);
    check(t.type == JSON_OBJECT || t.type == JSON_ARRAY || t.type == JSON_STRING ||
          t.type == JSON_PRIMITIVE);
    check(i == 0 || t.start > tokens[i - 1].start);
  }
  // Each token's size counts exactly the tokens naming it as parent.
  std::unique_ptr<int32_t[]> children(new int32_t[n]());
  for (int i = 0; i < n; i++)
    if (tokens[i].parent >= 0) children[tokens[i].parent]++;
  for (int i = 0; i < n; i++) check(children[i] == tokens[i].size);

  char tiny[1], small[8], field[64];
  for (std::string_view key : kKeys) {
    int v = json_find(js, tokens.get(), n, 0, key);
    check(v == -1 || (v > 0 && v < n));
    if (v < 0) continue;
    copy_text(tiny, json_text(js, tokens[v]));
    copy_text(small, json_text(js, tokens[v]));
    check(std::strlen(small) < sizeof small);
    if (tokens[v].type != JSON_OBJECT && tokens[v].type != JSON_ARRAY) continue;
    for (std::string_view inner : kKeys) {
      int w = json_find(js, tokens.get(), n, v, inner);
      check(w == -1 || (w > v && w < n));
      if (w >= 0) copy_text(field, json_text(js, tokens[w]));
    }
  }

  // Children of every container, as the readers of arrays walk them.
  int visited = 0;
  for (int parent = 0; parent < n; parent++) {
    if (tokens[parent].type != JSON_OBJECT && tokens[parent].type != JSON_ARRAY) continue;
    for (int e = json_next_child(tokens.get(), n, parent, parent); e >= 0;
         e = json_next_child(tokens.get(), n, parent, e)) {
      check(e > parent && e < n && tokens[e].parent == parent);
      copy_text(field, json_text(js, tokens[e]));
      visited++;
    }
  }
  check(visited < n);
  // A walk that starts past the last token finds nothing.
  check(json_next_child(tokens.get(), n, 0, n - 1) == -1);
}

void write_member(JsonWriter &w, std::string_view bytes, bool escaped) {
  w.raw("{\"k\":");
  if (escaped) w.str_escaped(bytes);
  else w.str(bytes);
  w.raw("}");
}

// Whatever bytes the writer is given, its output is valid JSON for a strict
// reader and reads back as one string member: stored texts (escapes kept,
// lone surrogate escapes replaced) and arbitrary bytes (escaped). A smaller
// buffer cuts that same output short, on a boundary.
void write_and_read_back(std::string_view bytes) {
  const std::size_t cap = 6 * bytes.size() + 16;
  std::unique_ptr<char[]> out(new char[cap]);
  for (int escaped = 0; escaped < 2; escaped++) {
    JsonWriter w(out.get(), cap);
    write_member(w, bytes, escaped);
    check(!w.full() && std::strlen(out.get()) == w.size());
    const std::string_view whole(out.get(), w.size());
    check(valid_utf8(whole) && valid_json(whole));
    for (std::size_t small : {std::size_t{1}, std::size_t{8}, w.size() / 2 + 1, w.size()}) {
      std::unique_ptr<char[]> cut(new char[small]);
      JsonWriter c(cut.get(), small);
      write_member(c, bytes, escaped);
      check(c.full() && c.size() < small && whole.substr(0, c.size()) == cut.get());
      check(valid_utf8(std::string_view(cut.get(), c.size())));
      // A cut inside the string falls between escapes: closing it by hand
      // gives one well-formed member again (for the strict reader; the
      // tokenizer reads the whole text below, and the cut ones would double
      // the time of a long input for no other path).
      if (c.size() >= 6 && c.size() + 2 <= whole.size())
        check(valid_json(std::string(cut.get(), c.size()) + "\"}"));
    }
    json_token t[4];
    json_parser p;
    json_reset(&p);
    check(jsmn_parse(&p, out.get(), w.size(), t, 4) == 3);
    check(t[2].type == JSON_STRING && t[2].parent == 1 && t[0].end == (int32_t)w.size());
    if (escaped || bytes.find_first_of("\"\\") != std::string_view::npos) continue;
    // Without quotes or backslashes, printable UTF-8 text passes unchanged.
    bool plain = valid_utf8(bytes);
    for (char c : bytes) plain = plain && (unsigned char)c >= 0x20;
    if (plain) check(json_text(out.get(), t[2]) == bytes);
  }
}

// A directory's meta as acme_init keeps it: the description built from it
// stays inside g_json_out and reads back as one JSON object, valid for a
// strict reader. A text cut from a field ends on a whole escape.
void directory_meta(const char *text) {
  JsonDoc<128> dir;
  if (dir.parse_growing(text, std::strlen(text)) < 2) return;
  read_directory_meta(dir);
  g.initialized = 1;
  const char *info = directory_info();
  const std::size_t n = strnlen(info, sizeof g_json_out);
  check(n < sizeof g_json_out);
  json_token t[128];
  json_parser p;
  json_reset(&p);
  const int32_t count = jsmn_parse(&p, info, n, t, 128);
  check(count > 0 && t[0].type == JSON_OBJECT && t[0].end == (int32_t)n);
  check(valid_json(std::string_view(info, n)));
  check_profile("classic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // As received bytes (the length bounds the text) ...
  std::unique_ptr<char[]> raw(new char[size ? size : 1]);
  if (size) std::memcpy(raw.get(), data, size);
  run(raw.get(), size, 8);
  run(raw.get(), size, 256);

  write_and_read_back(std::string_view(raw.get(), size));

  // ... and as a NUL-terminated body through the fixed-capacity document.
  std::unique_ptr<char[]> text(new char[size + 1]);
  if (size) std::memcpy(text.get(), data, size);
  text[size] = '\0';
  JsonDoc<16> doc;
  if (doc.parse(text.get()) > 0) {
    char url[32];
    for (std::string_view key : kKeys) doc.copy(key, url);
    int arr = doc.find("authorizations");
    if (arr >= 0 && !doc.is_last(arr))
      for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) copy_text(url, doc.text(e));
  }
  directory_meta(text.get());
  return 0;
}

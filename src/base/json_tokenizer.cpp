// SPDX-License-Identifier: Apache-2.0
#include "base/json_tokenizer.h"

#include <cstring>

namespace quivarel {
namespace {

bool is_open(const json_token &t) { return t.start != -1 && t.end == -1; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool ends_primitive(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ':
    case ',': case ':': case ']': case '}':
      return true;
    default:
      return false;
  }
}

// The bytes that end a run of plain string text: the closing quote, a
// backslash and the NUL that ends the text. A table, so that the common
// byte costs one test.
struct StringStops {
  bool is[256] = {};
  constexpr StringStops() { is[(unsigned char)'"'] = is[(unsigned char)'\\'] = is[0] = true; }
};
constexpr StringStops kStringStop;

bool is_short_escape(char e) {
  switch (e) {
    case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    default:
      return false;
  }
}

json_token *take_slot(json_parser *p, json_token *tokens, uint32_t num_tokens) {
  if (p->next_token >= num_tokens) return nullptr;
  return &tokens[p->next_token++];
}

void attach(json_parser *p, json_token *tokens, json_token *t) {
  t->parent = p->super_token;
  if (p->super_token != -1) tokens[p->super_token].size++;
}

// The byte at p->pos is the opening quote.
int32_t parse_string(json_parser *p, const char *js, uint64_t len, json_token *tokens,
                     uint32_t num_tokens) {
  const uint32_t quote = p->pos;
  for (uint64_t i = quote + 1;; i++) {
    while (i < len && !kStringStop.is[(unsigned char)js[i]]) i++;
    if (i >= len || js[i] == '\0') return JSON_ERROR_PART;
    const char c = js[i];
    if (c == '"') {
      json_token *t = take_slot(p, tokens, num_tokens);
      if (!t) return JSON_ERROR_NOMEM;
      *t = json_token{JSON_STRING, (int32_t)quote + 1, (int32_t)i, 0, -1};
      attach(p, tokens, t);
      p->pos = (uint32_t)i + 1;
      return 0;
    }
    if (c != '\\' || i + 1 >= len) continue;  // a final backslash is plain text
    const char e = js[i + 1];
    if (is_short_escape(e)) {
      i++;
    } else if (e == 'u') {
      for (uint64_t k = i + 2; k < i + 6; k++) {
        if (k >= len || js[k] == '\0') return JSON_ERROR_PART;
        if (!is_hex(js[k])) return JSON_ERROR_INVAL;
      }
      i += 5;
    } else {
      return JSON_ERROR_INVAL;
    }
  }
}

int32_t parse_primitive(json_parser *p, const char *js, uint64_t len, json_token *tokens,
                        uint32_t num_tokens) {
  const uint32_t start = p->pos;
  uint64_t i = start;
  for (; i < len && !ends_primitive(js[i]); i++) {
    const unsigned char c = (unsigned char)js[i];
    if (c < 0x20 || c > 0x7e) return JSON_ERROR_INVAL;
  }
  json_token *t = take_slot(p, tokens, num_tokens);
  if (!t) return JSON_ERROR_NOMEM;
  *t = json_token{JSON_PRIMITIVE, (int32_t)start, (int32_t)i, 0, -1};
  attach(p, tokens, t);
  p->pos = (uint32_t)i;  // the delimiter is handled by the main loop
  return 0;
}

int32_t close_container(json_parser *p, json_token *tokens, int32_t expected) {
  if (p->next_token == 0) return JSON_ERROR_INVAL;
  for (int32_t i = (int32_t)p->next_token - 1;;) {
    json_token &t = tokens[i];
    if (is_open(t)) {
      if (t.type != expected) return JSON_ERROR_INVAL;
      t.end = (int32_t)p->pos + 1;
      p->super_token = t.parent;
      return 0;
    }
    if (t.parent == -1) {
      if (t.type != expected || p->super_token == -1) return JSON_ERROR_INVAL;
      return 0;
    }
    i = t.parent;
  }
}

}  // namespace

int32_t jsmn_parse(json_parser *p, const char *js, uint64_t len, json_token *tokens,
                   uint32_t num_tokens) {
  while (p->pos < len && js[p->pos] != '\0') {
    const char c = js[p->pos];
    int32_t r = 0;
    switch (c) {
      case '{':
      case '[': {
        json_token *t = take_slot(p, tokens, num_tokens);
        if (!t) return JSON_ERROR_NOMEM;
        *t = json_token{c == '{' ? JSON_OBJECT : JSON_ARRAY, (int32_t)p->pos, -1, 0, -1};
        attach(p, tokens, t);
        p->super_token = (int32_t)p->next_token - 1;
        p->pos++;
        break;
      }
      case '}':
      case ']':
        r = close_container(p, tokens, c == '}' ? JSON_OBJECT : JSON_ARRAY);
        if (r) return r;
        p->pos++;
        break;
      case '"':
        r = parse_string(p, js, len, tokens, num_tokens);
        if (r) return r;
        break;
      case '\t': case '\n': case '\r': case ' ':
        p->pos++;
        break;
      case ':':
        p->super_token = (int32_t)p->next_token - 1;
        p->pos++;
        break;
      case ',':
        if (p->super_token != -1 && tokens[p->super_token].type != JSON_OBJECT &&
            tokens[p->super_token].type != JSON_ARRAY)
          p->super_token = tokens[p->super_token].parent;
        p->pos++;
        break;
      default:
        r = parse_primitive(p, js, len, tokens, num_tokens);
        if (r) return r;
        break;
    }
  }
  for (int32_t i = (int32_t)p->next_token - 1; i >= 0; i--)
    if (is_open(tokens[i])) return JSON_ERROR_PART;
  return (int32_t)p->next_token;
}

int json_find(const char *js, const json_token *tokens, int count, int object,
              std::string_view key) {
  for (int i = object + 1; i < count; i++) {
    const json_token &t = tokens[i];
    if (t.type == JSON_STRING && t.parent == object &&
        (std::size_t)(t.end - t.start) == key.size() &&
        std::memcmp(js + t.start, key.data(), key.size()) == 0)
      return i + 1 < count ? i + 1 : -1;
  }
  return -1;
}

namespace {

// The code unit of the \u escape at s[i] (whose four digits are hex), or -1.
long hex4(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; k++) {
    const char c = s[k];
    if (!is_hex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool is_high_surrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::size_t json_escape_length(std::string_view s, std::size_t i, bool *lone_surrogate) {
  *lone_surrogate = false;
  if (i + 1 >= s.size() || s[i] != '\\') return 0;
  const char e = s[i + 1];
  if (is_short_escape(e)) return 2;
  const long u = hex4(s, i);
  if (u < 0) return 0;
  if (is_high_surrogate(u) && is_low_surrogate(hex4(s, i + 6))) return 12;
  *lone_surrogate = is_high_surrogate(u) || is_low_surrogate(u);
  return 6;
}

std::size_t json_text_cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t i = 0;
  for (;;) {
    const unsigned char c = (unsigned char)s[i];
    bool lone;
    std::size_t n = 1;
    if (c == '\\') n = json_escape_length(s, i, &lone);
    else if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    if (n == 0) n = 1;  // a backslash that starts no escape stands alone
    if (i + n > max) return i;
    i += n;
  }
}

int json_next_child(const json_token *tokens, int count, int parent, int after) {
  for (int i = after + 1; i < count; i++)
    if (tokens[i].parent == parent) return i;
  return -1;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// A lenient, allocation-free JSON tokenizer over a caller's token array,
// and the one member lookup every reader of JSON uses. Tokens are offsets
// into the caller's text, which must outlive them.
#ifndef QUIVAREL_BASE_JSON_TOKENIZER_H_
#define QUIVAREL_BASE_JSON_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quivarel {

enum json_type : int32_t { JSON_OBJECT = 1, JSON_ARRAY = 2, JSON_STRING = 4, JSON_PRIMITIVE = 8 };

enum : int32_t { JSON_ERROR_NOMEM = -1, JSON_ERROR_INVAL = -2, JSON_ERROR_PART = -3 };

struct json_token {
  int32_t type;
  int32_t start;
  int32_t end;     // -1 while an object or array is open
  int32_t size;    // direct children
  int32_t parent;  // -1 at top level; a member value's parent is its key
};

struct json_parser {
  uint32_t pos;
  uint32_t next_token;
  int32_t super_token;
};

inline void json_reset(json_parser *p) { *p = json_parser{0, 0, -1}; }

// Token count, or one of the JSON_ERROR_* results. Stops at len or at a NUL.
int32_t jsmn_parse(json_parser *parser, const char *js, uint64_t len, json_token *tokens,
                   uint32_t num_tokens);

// Index of the value of the first string key whose parent is `object`, or
// -1 when absent. A key that is the last token has no value: absent.
int json_find(const char *js, const json_token *tokens, int count, int object,
              std::string_view key);

// The next token after `after` whose parent is `parent`, or -1.
int json_next_child(const json_token *tokens, int count, int parent, int after);

inline std::string_view json_text(const char *js, const json_token &t) {
  return std::string_view(js + t.start, (std::size_t)(t.end - t.start));
}

// A string's raw text (between its quotes, escapes as written) is made of
// characters and escapes. The length of the escape at s[i], a backslash: 2,
// 6, or 12 for an escaped surrogate pair (one character); 0 when no valid
// escape stands there. *lone_surrogate tells a \u escape of a surrogate
// without its partner, which no strict reader takes.
std::size_t json_escape_length(std::string_view s, std::size_t i, bool *lone_surrogate);

// The length of the longest prefix of s, at most max bytes, that ends
// between characters and escapes: a cut never splits a UTF-8 character, an
// escape or an escaped surrogate pair.
std::size_t json_text_cut(std::string_view s, std::size_t max);

// copy_text for texts taken from JSON: cut to the field's width minus one,
// or less, so that what is kept ends on a whole character or escape.
template <std::size_t W>
void copy_json_text(char (&dst)[W], std::string_view src) {
  copy_text(dst, src.substr(0, json_text_cut(src, W - 1)));
}

// The most tokens a document read with JsonDoc::parse_growing may have.
constexpr uint32_t kMaxDocumentTokens = 1u << 16;

// A parsed document with a fixed token capacity.
template <int N>
class JsonDoc {
 public:
  // Parses text (its string length). Returns the token count or an error.
  int parse(const char *text) { return parse(text, std::char_traits<char>::length(text)); }
  int parse(const char *text, std::size_t len) {
    heap_.clear();
    return parse_into(text, len, fixed_, N);
  }
  // As parse, but a document that runs out of the N tokens is parsed again
  // with a token array on the heap, twice as large each time, up to
  // kMaxDocumentTokens; JSON_ERROR_NOMEM when even those are too few.
  int parse_growing(const char *text, std::size_t len) {
    int n = parse(text, len);
    for (uint32_t cap = 2 * N; n == JSON_ERROR_NOMEM && cap <= kMaxDocumentTokens; cap *= 2) {
      heap_.assign(cap, json_token{});
      n = parse_into(text, len, heap_.data(), cap);
    }
    return n;
  }
  int count() const { return count_ < 0 ? 0 : count_; }
  int find(std::string_view key, int object = 0) const {
    return json_find(js_, tokens(), count(), object, key);
  }
  int32_t type(int i) const { return tokens()[i].type; }
  std::string_view text(int i) const { return json_text(js_, tokens()[i]); }
  // First element of the array or object `parent` when after == parent.
  int next_child(int parent, int after) const {
    return json_next_child(tokens(), count(), parent, after);
  }
  bool is_last(int i) const { return i >= count() - 1; }
  // Copies the value of `key` into dst when present; returns whether it was.
  template <std::size_t W>
  bool copy(std::string_view key, char (&dst)[W], int object = 0) const {
    int v = find(key, object);
    if (v < 0) return false;
    copy_text(dst, text(v));
    return true;
  }

 private:
  int parse_into(const char *text, std::size_t len, json_token *tokens, uint32_t cap) {
    js_ = text;
    json_parser p;
    json_reset(&p);
    count_ = jsmn_parse(&p, text, len, tokens, cap);
    return count_;
  }
  // The heap array, once a parse has grown into it, else the fixed one.
  const json_token *tokens() const { return heap_.empty() ? fixed_ : heap_.data(); }

  const char *js_ = nullptr;
  int count_ = 0;
  json_token fixed_[N];
  std::vector<json_token> heap_;
};

}  // namespace quivarel

#endif  // QUIVAREL_BASE_JSON_TOKENIZER_H_

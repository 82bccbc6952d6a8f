// SPDX-License-Identifier: Apache-2.0
#include "base/json_writer.h"

#include <cstring>

#include "base/error.h"
#include "base/json_tokenizer.h"

namespace quivarel {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes a string's text keeps as they stand: printable ASCII but the
// quote and the backslash. A table, so the common byte costs one test.
struct PlainBytes {
  bool is[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; c++) is[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

// What stands at s[i], a byte of 0x80 or above: a well-formed UTF-8
// sequence, an ill-formed one, or the start of a sequence that the end of s
// cut off. len covers the sequence, or the longest run of bytes that could
// have begun one (so one ill-formed run counts once, as decoders count it).
struct Utf8Scan {
  enum Kind { kValid, kInvalid, kCutAtEnd } kind;
  std::size_t len;
};

Utf8Scan scan_utf8(std::string_view s, std::size_t i) {
  const unsigned char c = (unsigned char)s[i];
  std::size_t need;                    // bytes of the whole sequence
  unsigned char lo = 0x80, hi = 0xBF;  // range of its second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {Utf8Scan::kInvalid, 1};  // continuation byte, 0xC0, 0xC1, 0xF5..0xFF
  }
  for (std::size_t k = 1; k < need; k++) {
    if (i + k >= s.size()) return {Utf8Scan::kCutAtEnd, k};
    const unsigned char b = (unsigned char)s[i + k];
    if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) return {Utf8Scan::kInvalid, k};
  }
  return {Utf8Scan::kValid, need};
}

}  // namespace

void JsonWriter::put(std::string_view s, Cut cut) {
  if (overflow_) return;  // a cut text ends where it was cut
  if (cap_ == 0) {
    overflow_ = !s.empty();
    return;
  }
  std::size_t room = cap_ - 1 - len_;
  std::size_t n = s.size();
  if (n > room) {
    overflow_ = true;
    if (cut == Cut::kWhole) return;
    n = room;
    while (n > 0 && is_continuation((unsigned char)s[n])) n--;
  }
  std::memcpy(buf_ + len_, s.data(), n);
  len_ += n;
  buf_[len_] = '\0';
}

void JsonWriter::put_escape(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': put("\\\"", Cut::kWhole); return;
    case '\\': put("\\\\", Cut::kWhole); return;
    case '\b': put("\\b", Cut::kWhole); return;
    case '\t': put("\\t", Cut::kWhole); return;
    case '\n': put("\\n", Cut::kWhole); return;
    case '\f': put("\\f", Cut::kWhole); return;
    case '\r': put("\\r", Cut::kWhole); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(u, 6), Cut::kWhole);
    }
  }
}

// Runs of bytes that need no change are copied in one piece; the output is
// valid UTF-8 whatever s holds, and a cut by the buffer never splits a
// character or an escape.
void JsonWriter::put_string(std::string_view s, bool keep_escapes) {
  put("\"", Cut::kCharBoundary);
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  // Nothing is appended after a cut, so the scan stops there.
  while (i < s.size() && !overflow_) {
    // Nothing is appended within a run of plain bytes: one test a byte.
    while (i < s.size() && kPlain.is[(unsigned char)s[i]]) i++;
    if (i == s.size()) break;
    const unsigned char c = (unsigned char)s[i];
    if (c >= 0x80) {
      const Utf8Scan u = scan_utf8(s, i);
      if (u.kind == Utf8Scan::kValid) {
        i += u.len;
        continue;
      }
      put(s.substr(run, i - run), Cut::kCharBoundary);
      // A character cut off by the end of the text (a byte-count cut of a
      // longer text) is dropped, so the text ends on the character before.
      if (u.kind == Utf8Scan::kCutAtEnd) {
        run = i = s.size();
        break;
      }
      put("\\ufffd", Cut::kWhole);
      run = i += u.len;
      continue;
    }
    if (c == '\\' && keep_escapes) {
      bool lone = false;
      if (std::size_t n = json_escape_length(s, i, &lone)) {
        // A surrogate escape without its partner is no character: it is
        // replaced like an ill-formed byte sequence. A pair goes whole.
        put(s.substr(run, i - run), Cut::kCharBoundary);
        put(lone ? std::string_view("\\ufffd") : s.substr(i, n), Cut::kWhole);
        run = i += n;
        continue;
      }
    }
    put(s.substr(run, i - run), Cut::kCharBoundary);
    put_escape(c);
    run = ++i;
  }
  put(s.substr(run), Cut::kCharBoundary);
  put("\"", Cut::kCharBoundary);
}

bool JsonWriter::whole(const char *what) {
  if (!overflow_) return true;
  len_ = 0;
  if (cap_) buf_[0] = '\0';
  acme_set_error("%s does not fit in %zu bytes", what, cap_);
  return false;
}

JsonWriter &JsonWriter::raw(std::string_view s) {
  put(s, Cut::kCharBoundary);
  return *this;
}

JsonWriter &JsonWriter::str(std::string_view s) {
  put_string(s, true);
  return *this;
}

JsonWriter &JsonWriter::str_escaped(std::string_view s) {
  put_string(s, false);
  return *this;
}

}  // namespace quivarel

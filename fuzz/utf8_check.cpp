// SPDX-License-Identifier: Apache-2.0
// The checks of utf8_check.h. This file is compiled without the fuzzer's
// coverage instrumentation: its branches would only steer the fuzzer towards
// inputs that exercise the checker instead of the code under test, and their
// comparison hooks took about a third of fuzz_json's time.
#include "utf8_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvfuzz {

bool valid_utf8(std::string_view s) {
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    const std::size_t n = c < 0x80 ? 1 : c < 0xC0 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 0;
    if (n == 0 || n > s.size() - i) return false;
    uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; k++) {
      const unsigned char b = (unsigned char)s[i + k];
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3Fu);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

namespace {

struct StrictJson {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  long hex4() {
    if (s.size() - i < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; k++) {
      const char c = s[i++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }
  bool string() {
    if (!eat('"')) return false;
    const std::size_t begin = i;
    while (i < s.size() && s[i] != '"') {
      const unsigned char c = (unsigned char)s[i];
      if (c < 0x20) return false;
      if (c != '\\') {
        i++;
        continue;
      }
      i++;
      if (i >= s.size()) return false;
      const char e = s[i++];
      if (e == 'u') {
        const long u = hex4();
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;  // low half alone
        if (u >= 0xD800 && u <= 0xDBFF) {                          // needs its low half
          if (!eat('\\') || !eat('u')) return false;
          const long lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
        }
      } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
        return false;
      }
    }
    if (!valid_utf8(s.substr(begin, i - begin))) return false;
    return eat('"');
  }
  bool number() {
    const std::size_t begin = i;
    eat('-');
    if (eat('0')) {
    } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    } else {
      return false;
    }
    if (eat('.')) {
      const std::size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == d) return false;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      const std::size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == d) return false;
    }
    return i > begin;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool value() {
    if (++depth > 64) return false;
    space();
    bool ok;
    if (i >= s.size()) ok = false;
    else if (s[i] == '{') ok = container('}', true);
    else if (s[i] == '[') ok = container(']', false);
    else if (s[i] == '"') ok = string();
    else if (s[i] == 't') ok = word("true");
    else if (s[i] == 'f') ok = word("false");
    else if (s[i] == 'n') ok = word("null");
    else ok = number();
    depth--;
    space();
    return ok;
  }
  bool container(char close, bool object) {
    i++;
    space();
    if (eat(close)) return true;
    do {
      if (object) {
        space();
        if (!string()) return false;
        space();
        if (!eat(':')) return false;
      }
      if (!value()) return false;
    } while (eat(','));
    return eat(close);
  }
};

}  // namespace

bool valid_json(std::string_view s) {
  StrictJson p{s};
  return p.value() && p.i == s.size();
}

bool one_line(std::string_view s) {
  for (char c : s)
    if ((unsigned char)c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace qvfuzz

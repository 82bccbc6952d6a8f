#include "base/json_writer.h"

#include <cstring>

namespace quivarel {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Length of a valid escape sequence starting at s[i] (a backslash), or 0.
std::size_t valid_escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return 0;
  const char e = s[i + 1];
  if (e != '\0' && std::strchr("\"\\/bfnrt", e)) return 2;
  if (e == 'u' && i + 5 < s.size() && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
      is_hex(s[i + 4]) && is_hex(s[i + 5]))
    return 6;
  return 0;
}

}  // namespace

void JsonWriter::put(std::string_view s) {
  if (cap_ == 0) {
    overflow_ = overflow_ || !s.empty();
    return;
  }
  std::size_t room = cap_ - 1 - len_;
  std::size_t n = s.size();
  if (n > room) {
    n = room;
    overflow_ = true;
  }
  std::memcpy(buf_ + len_, s.data(), n);
  len_ += n;
  buf_[len_] = '\0';
}

void JsonWriter::put_escape(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': put("\\\""); return;
    case '\\': put("\\\\"); return;
    case '\b': put("\\b"); return;
    case '\t': put("\\t"); return;
    case '\n': put("\\n"); return;
    case '\f': put("\\f"); return;
    case '\r': put("\\r"); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(u, 6));
    }
  }
}

JsonWriter &JsonWriter::raw(std::string_view s) {
  put(s);
  return *this;
}

JsonWriter &JsonWriter::str(std::string_view s) {
  put("\"");
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    if (c == '\\') {
      if (std::size_t n = valid_escape(s, i)) {
        i += n;
        continue;
      }
    } else if (c != '"' && c >= 0x20) {
      i++;
      continue;
    }
    put(s.substr(run, i - run));
    put_escape(c);
    run = ++i;
  }
  put(s.substr(run));
  put("\"");
  return *this;
}

JsonWriter &JsonWriter::str_escaped(std::string_view s) {
  put("\"");
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    const unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\' || c < 0x20) {
      put(s.substr(run, i - run));
      put_escape(c);
      run = i + 1;
    }
  }
  put(s.substr(run));
  put("\"");
  return *this;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// Fixed-width text fields: every copy is cut to the field's width minus one
// and NUL-terminated, without any message.
#ifndef QUIVAREL_BASE_TEXT_H_
#define QUIVAREL_BASE_TEXT_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quivarel {

inline void copy_text(char *dst, std::size_t width, std::string_view src) {
  if (width == 0) return;
  std::size_t n = src.size() < width - 1 ? src.size() : width - 1;
  if (n) std::memmove(dst, src.data(), n);
  dst[n] = '\0';
}

template <std::size_t N>
inline void copy_text(char (&dst)[N], std::string_view src) {
  copy_text(dst, N, src);
}

template <std::size_t N>
inline bool text_is(const char (&field)[N], std::string_view word) {
  return std::string_view(field, strnlen(field, N)) == word;
}

// Outside text quoted in a message, kept to one line: at most max bytes of
// s, up to a NUL, with every control character (C0, DEL, and C1 written as
// UTF-8) made a space when it is a tab, line feed or carriage return and a
// '?' otherwise, so that an answer cannot start a log line or drive a
// terminal.
std::string one_line(std::string_view s, std::size_t max);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_TEXT_H_

// Fixed-width text fields: every copy is cut to the field's width minus one
// and NUL-terminated, without any message.
#ifndef QUIVAREL_BASE_TEXT_H_
#define QUIVAREL_BASE_TEXT_H_

#include <cstddef>
#include <cstring>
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

}  // namespace quivarel

#endif  // QUIVAREL_BASE_TEXT_H_

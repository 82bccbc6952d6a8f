// Well-formedness of UTF-8 text, decoded code point by code point and written
// apart from the library's own scanner so that the two check each other.
#ifndef QVACME_FUZZ_UTF8_CHECK_H_
#define QVACME_FUZZ_UTF8_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvfuzz {

// No stray continuation byte, no sequence cut short, no overlong form, no
// surrogate, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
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

}  // namespace qvfuzz

#endif  // QVACME_FUZZ_UTF8_CHECK_H_

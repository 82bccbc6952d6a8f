// SPDX-License-Identifier: Apache-2.0
#include "base/text.h"

namespace quivarel {

std::string one_line(std::string_view s, std::size_t max) {
  s = s.substr(0, max);
  s = s.substr(0, s.find('\0'));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    const unsigned char c = (unsigned char)s[i];
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
               (unsigned char)s[i + 1] <= 0x9F) {
      out += '?';  // U+0080..U+009F, of which U+009B starts a terminal sequence
      i++;
    } else {
      out += (char)c;
    }
  }
  return out;
}

}  // namespace quivarel

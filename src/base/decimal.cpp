// SPDX-License-Identifier: Apache-2.0
#include "base/decimal.h"

namespace quivarel {

bool read_decimal(std::string_view text, uint64_t max, uint64_t *value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // v * 10 + d <= max, tested without computing it.
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

}  // namespace quivarel

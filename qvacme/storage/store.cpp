// SPDX-License-Identifier: Apache-2.0
#include "storage/store.h"

#include <cctype>

#include "shared/text.h"

namespace qvacme {

// Checks a key component by component, left to right, and returns the first broken rule, or ""
// after the last component passes.
std::string bad_store_key(const std::string& key) {
  const std::string shown = "key " + printable(key) + ": ";
  if (key.empty()) return "an empty key";
  if (key.size() > 512) return "a key longer than 512 bytes";
  size_t start = 0;
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string part = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Catches a leading, doubled or trailing slash: for "a/" start becomes 2, the key's length,
    // where substr is still valid and gives "".
    if (part.empty()) return shown + "an empty component";
    if (part == "." || part == "..") return shown + "a component " + part;
    for (const char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("._-@*+=,").find(c) == std::string::npos)
        return shown + "a character other than letters, digits and ._-@*+=,";
    if (slash == std::string::npos) return "";
    start = slash + 1;
  }
}

}  // namespace qvacme

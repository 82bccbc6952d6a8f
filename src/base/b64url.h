// SPDX-License-Identifier: Apache-2.0
// Base64url (RFC 4648 section 5): written unpadded, read with or without
// padding.
#ifndef QUIVAREL_BASE_B64URL_H_
#define QUIVAREL_BASE_B64URL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quivarel {

extern const char B64URL[65];

// Characters that b64url writes for n bytes (without the NUL).
constexpr std::size_t b64url_length(std::size_t n) { return (n / 3) * 4 + (n % 3 ? n % 3 + 1 : 0); }

// Writes the text and a NUL into out (room for b64url_length(len) + 1) and
// returns the number of characters.
std::uint64_t b64url(const unsigned char *in, std::uint64_t len, char *out);

// Decodes text into out (cap bytes) and sets len. Padding is accepted only
// when it is exactly what the length calls for; another character, a length
// no encoding gives, or unused low bits that are not zero (a second text for
// the same bytes) make it false, as does an output larger than cap.
bool b64url_decode(std::string_view text, unsigned char *out, std::size_t cap, std::size_t &len);

// Base64 with the standard alphabet and padding (RFC 4648 section 4), as
// HTTP's Basic credentials want it, written into out (room for
// (len + 2) / 3 * 4 + 1 bytes, NUL included); returns the characters.
std::uint64_t b64_padded(const unsigned char *in, std::uint64_t len, char *out);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_B64URL_H_

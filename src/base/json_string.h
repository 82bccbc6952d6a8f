// SPDX-License-Identifier: Apache-2.0
// The characters a JSON string token stands for. Stored texts keep their
// escapes as received; where two names must be compared as the names they
// are ("cl\u0061ssic" is "classic"), both are decoded first.
#ifndef QUIVAREL_BASE_JSON_STRING_H_
#define QUIVAREL_BASE_JSON_STRING_H_

#include <string>
#include <string_view>

namespace quivarel {

// Decodes the contents of a string token (without its quotes) into UTF-8:
// the two-character escapes and \uXXXX, a surrogate pair as one character.
// False, with out unspecified, for an unknown or cut escape or a surrogate
// without its partner; other bytes are copied as they are.
bool json_decode_string(std::string_view raw, std::string &out);

// Whether two string token contents stand for the same characters; contents
// that do not decode are compared as they are.
bool json_same_string(std::string_view a, std::string_view b);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_JSON_STRING_H_

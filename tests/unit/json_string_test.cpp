// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "base/json_string.h"

namespace {

using quivarel::json_decode_string;
using quivarel::json_same_string;

TEST(JsonDecodeString, Escapes) {
  const struct {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"classic", "classic"},
      {"cl\\u0061ssic", "classic"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0000", std::string("\0", 1)},
      {"caf\\u00e9 caf\\u00E9", "caf\xC3\xA9 caf\xC3\xA9"},
      {"\\u07ff\\u0800\\uffff", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},          // a surrogate pair is one character
      {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},          // the last one there is
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},        // other bytes pass as they are
  };
  for (const auto &c : cases) {
    std::string out = "left over";
    EXPECT_TRUE(json_decode_string(c.raw, out)) << c.raw;
    EXPECT_EQ(out, c.decoded) << c.raw;
  }
}

TEST(JsonDecodeString, RefusedEscapes) {
  for (const std::string raw :
       {"\\", "a\\", "\\x", "\\U0041", "\\u", "\\u004", "\\u004g", "\\ud83d", "\\ud83d x",
        "\\ud83d\\u0041", "\\ud83d\\ud83d", "\\ude00", "\\ude00\\ud83d", "\\ud83d\\ude0"}) {
    std::string out;
    EXPECT_FALSE(json_decode_string(raw, out)) << raw;
  }
}

TEST(JsonSameString, ComparesTheCharacters) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"classic", "classic", true},
      {"cl\\u0061ssic", "classic", true},
      {"\\u0063lassic", "cl\\u0061ssic", true},
      {"\\/", "/", true},
      {"Classic", "classic", false},
      {"cl\\u0041ssic", "classic", false},
      {"classic\\u0000", "classic", false},
      {"\\ud83d", "\\ud83d", true},           // the same text, though it does not decode
      {"\\ud83d", "\\uD83D", false},
      {"\\ud83d\\ude00", "\\ud83d", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(json_same_string(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(json_same_string(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace

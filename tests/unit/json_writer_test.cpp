// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "support/json_check.h"

namespace {

using quivarel::JsonWriter;

std::string as_string(const std::string &contents) {
  char buf[256];
  JsonWriter w(buf);
  w.str(contents);
  return w.c_str();
}

TEST(JsonWriter, StoredJsonTextPassesUnchangedOtherBytesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"https:\\/\\/a\\u00e9\\n", "\"https:\\/\\/a\\u00e9\\n\""},  // valid escapes kept
      {"say \"hi\"", "\"say \\\"hi\\\"\""},                       // bare quote escaped
      {"lone \\ x", "\"lone \\\\ x\""},                           // lone backslash
      {"\\u12", "\"\\\\u12\""},                                   // short \u escape
      {"tab\tnul" + std::string(1, '\x01'), "\"tab\\tnul\\u0001\""},
      {"trailing\\", "\"trailing\\\\\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      // A surrogate escape stands only in a pair, high then low; alone it is
      // no character and is replaced.
      {"\\ud83d\\ude00 \\uD83D\\uDE00", "\"\\ud83d\\ude00 \\uD83D\\uDE00\""},
      {"a\\ud800b", "\"a\\ufffdb\""},
      {"\\udc00", "\"\\ufffd\""},
      {"\\ude00\\ud83d", "\"\\ufffd\\ufffd\""},           // low before high
      {"\\ud83d\\u0041", "\"\\ufffd\\u0041\""},           // high before no low
      {"\\ud83d\\ud83d\\ude00", "\"\\ufffd\\ud83d\\ude00\""},  // two highs
      {"\\ud83d\\n", "\"\\ufffd\\n\""},
      {"\\ud83d", "\"\\ufffd\""},                            // at the end
  };
  for (const Case &c : cases) EXPECT_EQ(as_string(c.in), c.out) << c.in;
  // Every output above is one valid string for a strict reader.
  for (const Case &c : cases)
    EXPECT_EQ(qvtest::json_eval("[" + c.out + "]", "len(d)"), "1") << c.out;
}

// Both string forms, for contents without quotes or backslashes (where the
// two agree): the output is valid UTF-8 whatever the input bytes are.
TEST(JsonWriter, StringsComeOutAsValidUtf8) {
  const std::string R = "\\ufffd";
  struct Case {
    const char *what;
    std::string in, out;
  } cases[] = {
      {"2-byte", "\xC3\xA9", "\xC3\xA9"},
      {"3-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"4-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80" "b\xBF", "a" + R + "b" + R},
      {"overlong 2-byte", "\xC0\xAF" "\xC1\x81", R + R + R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80" "x", R + R + R + "x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 to FF", "\xF5\x80\xFE\xFF", R + R + R + R},
      {"sequence broken off inside", "\xE2\x82x\xF0\x9F\x98y", R + "x" + R + "y"},
      {"3-byte cut at the end", "ab\xE2\x82", "ab"},
      {"4-byte cut at the end", "ab\xF0\x9F\x98", "ab"},
      {"lead byte at the end", "\xC3\xA9\xC3", "\xC3\xA9"},
      {"ill-formed at the end", "ab\xED\xA0", "ab" + R + R},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool escaped : {false, true}) {
      char buf[64];
      JsonWriter w(buf);
      if (escaped) w.str_escaped(c.in);
      else w.str(c.in);
      EXPECT_EQ(w.c_str(), "\"" + c.out + "\"");
      EXPECT_FALSE(w.full());
    }
  }
  // Stored escapes stay as they are next to replaced bytes.
  EXPECT_EQ(as_string("\\u00e9\xFF\\n\xC3\xA9"), "\"\\u00e9" + R + "\\n\xC3\xA9\"");
}

TEST(JsonWriter, CutsOnlyBetweenCharactersAndEscapes) {
  struct Case {
    const char *what;
    std::size_t cap;
    std::string in, out;
    bool escaped;
  } cases[] = {
      {"one byte short of a 3-byte char", 6, "ab\xE2\x82\xAC", "\"ab", false},
      {"3-byte char fits, quote does not", 7, "ab\xE2\x82\xAC", "\"ab\xE2\x82\xAC", false},
      {"cut inside a 2-byte char", 6, "abc\xC3\xA9", "\"abc", true},
      {"stored \\u escape", 7, "a\\u00e9", "\"a", false},
      {"replacement", 7, "a\xFF", "\"a", true},
      {"control escape", 8, "a\x01", "\"a", true},
      {"two-byte escape", 4, "a\n", "\"a", false},
      {"escaped pair goes whole", 14, "a\\ud83d\\ude00", "\"a", false},
      {"replaced lone surrogate", 8, "a\\ud83d", "\"a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string buf(c.cap, '\x7f');
    JsonWriter w(&buf[0], c.cap);
    if (c.escaped) w.str_escaped(c.in);
    else w.str(c.in);
    w.raw("}");  // nothing follows a cut, however little it needs
    EXPECT_TRUE(w.full());
    EXPECT_EQ(w.c_str(), c.out);
    EXPECT_EQ(w.size(), c.out.size());
  }
}

TEST(JsonWriter, EscapedStringDecodesBackExactly) {
  const std::string msg = "quote \" backslash \\ lf \n cr \r ctl \x1f tab \t";
  char buf[256];
  JsonWriter w(buf);
  w.raw("{\"e\":").str_escaped(msg).raw("}");
  EXPECT_EQ(qvtest::json_eval(w.c_str(), "d['e']"), msg);
}

TEST(JsonWriter, CutsAtTheBufferAndSaysSo) {
  char buf[8];
  JsonWriter w(buf);
  w.raw("{\"a\":").str("long value");
  EXPECT_TRUE(w.full());
  EXPECT_EQ(w.size(), 7u);
  EXPECT_STREQ(buf, "{\"a\":\"l");
  char ok[8];
  JsonWriter v(ok);
  v.raw("[1]");
  EXPECT_FALSE(v.full());
}

}  // namespace

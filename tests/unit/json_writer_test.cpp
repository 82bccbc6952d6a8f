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
  };
  for (const Case &c : cases) EXPECT_EQ(as_string(c.in), c.out) << c.in;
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

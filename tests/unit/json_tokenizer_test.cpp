// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_tokenizer.h"

namespace {

using namespace quivarel;

int parse(const std::string &text, std::vector<json_token> &tokens, uint32_t cap = 64) {
  tokens.assign(cap, json_token{});
  json_parser p;
  json_reset(&p);
  return jsmn_parse(&p, text.data(), text.size(), tokens.data(), cap);
}

TEST(JsonTokenizer, ResultsTable) {
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"", 0},
      {"{", JSON_ERROR_PART},
      {"}", JSON_ERROR_INVAL},
      {"{}}", JSON_ERROR_INVAL},
      {"{]", JSON_ERROR_INVAL},
      {"[}", JSON_ERROR_INVAL},
      {"{\"a\":\"x\\xy\"}", JSON_ERROR_INVAL},
      {"{\"a\":\"\\u00G1\"}", JSON_ERROR_INVAL},
      {"{\"a\":\"\\u00", JSON_ERROR_PART},
      {"\"abc", JSON_ERROR_PART},
      {"{\"a\":\"\\u00e9\\n\\/\"}", 3},
      {"\"\xC3\xA9\"", 1},
      {"\xC3\xA9", JSON_ERROR_INVAL},
      {"{a:1}", 3},
      {"abc def", 2},
      {"[1,,2]", 3},
      {"[1,2] [3]", 5},
      {"{\"a\"}", 2},                   // a key with no value
      {"{\"a\":\x01}", JSON_ERROR_INVAL},  // control byte outside a string
      {"{ \t\r\n}", 1},
      {std::string("1 \0 2", 5), 1},  // a NUL between values ends the text
      {std::string("[\"a\0b\"]", 7), JSON_ERROR_PART},
      {"\"ends with backslash\\", JSON_ERROR_PART},
  };
  for (const Case &c : cases) {
    std::vector<json_token> t;
    EXPECT_EQ(parse(c.text, t), c.result) << "text: " << c.text;
  }
}

TEST(JsonTokenizer, TokensOfTheTwoMemberExample) {
  const std::string text = "{\"status\":\"valid\",\"n\":[1,2]}";
  ASSERT_EQ(text.size(), 28u);
  std::vector<json_token> t;
  ASSERT_EQ(parse(text, t), 7);
  const json_token want[] = {{JSON_OBJECT, 0, 28, 2, -1},   {JSON_STRING, 2, 8, 1, 0},
                             {JSON_STRING, 11, 16, 0, 1},   {JSON_STRING, 19, 20, 1, 0},
                             {JSON_ARRAY, 22, 27, 2, 3},    {JSON_PRIMITIVE, 23, 24, 0, 4},
                             {JSON_PRIMITIVE, 25, 26, 0, 4}};
  for (int i = 0; i < 7; i++) {
    EXPECT_EQ(t[i].type, want[i].type) << i;
    EXPECT_EQ(t[i].start, want[i].start) << i;
    EXPECT_EQ(t[i].end, want[i].end) << i;
    EXPECT_EQ(t[i].size, want[i].size) << i;
    EXPECT_EQ(t[i].parent, want[i].parent) << i;
  }
}

TEST(JsonTokenizer, UnquotedKeyAndTopLevelPrimitives) {
  std::vector<json_token> t;
  ASSERT_EQ(parse("{a:1}", t), 3);
  EXPECT_EQ(t[1].type, JSON_PRIMITIVE);
  EXPECT_EQ(t[1].parent, 0);
  EXPECT_EQ(t[1].size, 1);
  EXPECT_EQ(t[2].parent, 1);
  ASSERT_EQ(parse("abc def", t), 2);
  EXPECT_EQ(t[0].parent, -1);
  EXPECT_EQ(t[1].parent, -1);
}

TEST(JsonTokenizer, CapacityExactAndOneShort) {
  const std::string text = "{\"a\":[1,2,3],\"b\":{}}";  // 8 tokens
  std::vector<json_token> t;
  EXPECT_EQ(parse(text, t, 8), 8);
  EXPECT_EQ(parse(text, t, 7), JSON_ERROR_NOMEM);
}

TEST(JsonTokenizer, EveryPrefixIsRejectedOrCounted) {
  const std::string text =
      "{\"status\":\"pending\",\"challenges\":[{\"type\":\"dns-01\",\"token\":\"a\\u0041\"}]}";
  std::vector<json_token> t;
  for (size_t n = 0; n < text.size(); n++) {
    int r = parse(text.substr(0, n), t);
    EXPECT_TRUE(r == JSON_ERROR_PART || r >= 0) << n << ": " << r;
  }
  EXPECT_EQ(parse(text, t), 10);
}

TEST(JsonLookup, RootMemberNotNestedNotValue) {
  // A nested "status" comes first and a string value "status" too.
  JsonDoc<64> d;
  ASSERT_GT(d.parse("{\"x\":{\"status\":\"nested\"},\"y\":\"status\",\"status\":\"root\","
                    "\"status\":\"second\"}"),
            0);
  int v = d.find("status");
  ASSERT_GE(v, 0);
  EXPECT_EQ(d.text(v), "root");  // first root match wins
  int x = d.find("x");
  ASSERT_GE(x, 0);
  EXPECT_EQ(d.text(d.find("status", x)), "nested");
  EXPECT_LT(d.find("stat"), 0);
  EXPECT_LT(d.find("Status"), 0);
}

TEST(JsonLookup, KeyThatIsTheLastTokenIsAbsent) {
  JsonDoc<64> d;
  ASSERT_EQ(d.parse("{\"a\":1,\"lonely\"}"), 4);
  EXPECT_LT(d.find("lonely"), 0);
  EXPECT_GE(d.find("a"), 0);
}

TEST(JsonLookup, ValueCopyCutsToWidthAndKeepsEscapes) {
  JsonDoc<64> d;
  ASSERT_GT(d.parse("{\"url\":\"https:\\/\\/a\",\"long\":\"0123456789\",\"o\":{\"k\":[1]}}"), 0);
  char small[5];
  ASSERT_TRUE(d.copy("long", small));
  EXPECT_STREQ(small, "0123");
  char url[64];
  ASSERT_TRUE(d.copy("url", url));
  EXPECT_STREQ(url, "https:\\/\\/a");
  ASSERT_TRUE(d.copy("o", url));
  EXPECT_STREQ(url, "{\"k\":[1]}");
  std::strcpy(url, "kept");
  EXPECT_FALSE(d.copy("missing", url));
  EXPECT_STREQ(url, "kept");
}

// Cuts of a string's raw text keep escapes, escaped pairs and UTF-8
// characters whole.
TEST(JsonTextCut, FallsBetweenCharactersAndEscapes) {
  const struct {
    std::string text;
    std::size_t max, cut;
  } cases[] = {
      {"abc", 3, 3},
      {"abc", 10, 3},
      {"abcd", 3, 3},
      {"ab\\u00e9", 7, 2},           // would leave \u0
      {"ab\\u00e9", 8, 8},
      {"ab\\n", 3, 2},
      {"ab\\ud83d\\ude00x", 13, 2},  // a pair, one character: never halved
      {"ab\\ud83d\\ude00x", 14, 14},
      {"ab\\ud83d\\u0041x", 8, 8},    // a lone high escape is one unit of its own
      {"ab\\ud83dx", 8, 8},
      {"ab\\x", 3, 3},                 // no escape: the backslash stands alone
      {"a\xC3\xA9" "b", 2, 1},
      {"a\xE2\x82\xAC", 3, 1},
      {"a\xF0\x9F\x98\x80" "b", 4, 1},
      {"a\xF0\x9F\x98\x80" "b", 5, 5},
      {"", 0, 0},
      {"a", 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(json_text_cut(c.text, c.max), c.cut) << c.text << " at " << c.max;
  char field[6];
  copy_json_text(field, "ab\\u00e9");
  EXPECT_STREQ(field, "ab");
}

// A document whose tokens outgrow the fixed array is read again on the heap.
TEST(JsonDoc, GrowsPastItsFixedTokensUpToTheBound) {
  std::string many = "{\"a\":[";
  for (int i = 0; i < 300; i++) many += "1,";
  many += "1],\"b\":\"x\"}";
  JsonDoc<8> doc;
  EXPECT_EQ(doc.parse(many.c_str()), JSON_ERROR_NOMEM);
  ASSERT_EQ(doc.parse_growing(many.c_str(), many.size()), 306);
  EXPECT_EQ(doc.text(doc.find("b")), "x");
  // A later parse that fits uses the fixed tokens again.
  ASSERT_EQ(doc.parse("{\"c\":\"y\"}"), 3);
  EXPECT_EQ(doc.text(doc.find("c")), "y");

  // An array of n elements is n + 1 tokens.
  const auto array_of = [](uint32_t n) {
    std::string a = "[1";
    for (uint32_t i = 1; i < n; i++) a += ",1";
    return a + "]";
  };
  std::string huge = array_of(kMaxDocumentTokens);
  EXPECT_EQ(doc.parse_growing(huge.c_str(), huge.size()), JSON_ERROR_NOMEM);
  huge = array_of(kMaxDocumentTokens - 1);
  EXPECT_EQ(doc.parse_growing(huge.c_str(), huge.size()), (int)kMaxDocumentTokens);
}

}  // namespace

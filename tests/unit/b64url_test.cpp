// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <mbedtls/base64.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/b64url.h"

namespace {

struct Case {
  std::string in;
  const char *out;
};

TEST(B64url, WorkedExamples) {
  const Case cases[] = {{"abc", "YWJj"}, {"ab", "YWI"},       {"a", "YQ"},
                        {"abcd", "YWJjZA"}, {"\xFB\xFF", "-_8"}, {"", ""}};
  for (const Case &c : cases) {
    char out[16];
    std::memset(out, 'x', sizeof out);
    uint64_t n = quivarel::b64url((const unsigned char *)c.in.data(), c.in.size(), out);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(n, strlen(c.out));
  }
}

TEST(B64url, LengthRuleAndAlphabetForEveryByte) {
  unsigned char in[300];
  for (int i = 0; i < 300; i++) in[i] = (unsigned char)(i * 7 + 3);
  for (size_t n = 0; n <= sizeof in; n++) {
    std::string out(quivarel::b64url_length(n) + 8, '#');
    uint64_t len = quivarel::b64url(in, n, &out[0]);
    ASSERT_EQ(len, (4 * n + 2) / 3) << n;  // ceil(4n/3)
    ASSERT_EQ(out[len], '\0') << n;
    ASSERT_EQ(out[len + 1], '#') << "wrote past the NUL for " << n;
    for (size_t i = 0; i < len; i++)
      ASSERT_TRUE(isalnum((unsigned char)out[i]) || out[i] == '-' || out[i] == '_') << n;
    // Same text as standard base64 with the URL alphabet and no padding.
    unsigned char ref[512];
    size_t olen = 0;
    ASSERT_EQ(mbedtls_base64_encode(ref, sizeof ref, &olen, in, n), 0);
    std::string want((const char *)ref, olen);
    want.erase(std::remove(want.begin(), want.end(), '='), want.end());
    std::replace(want.begin(), want.end(), '+', '-');
    std::replace(want.begin(), want.end(), '/', '_');
    ASSERT_EQ(std::string(out.c_str()), want) << n;
  }
}

std::string decoded(const std::string &text, bool *ok, size_t cap = 64) {
  unsigned char out[64];
  size_t len = 99;
  *ok = quivarel::b64url_decode(text, out, cap, len);
  return std::string((const char *)out, *ok ? len : 0);
}

TEST(B64urlDecode, AcceptsBothFormsAndRefusesEverythingElse) {
  const struct {
    const char *text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"YQ", true, "a"},
      {"YQ==", true, "a"},
      {"YWI", true, "ab"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"-_8", true, "\xFB\xFF"},
      {"-_8=", true, "\xFB\xFF"},
      {"Y", false, ""},          // no encoding is one character long
      {"YWJjZ", false, ""},      // nor 4k+1
      {"YQ=", false, ""},        // padding short of a group of four
      {"YQ===", false, ""},      // too much padding
      {"YWJj====", false, ""},   // padding after a whole group
      {"YWI==", false, ""},
      {"Y=Q=", false, ""},       // padding inside
      {"+/8", false, ""},        // the other base64 alphabet
      {"YW Jj", false, ""},
      {"YWJj\n", false, ""},
      {"YR", false, ""},         // unused bits set: a second text for "a"
      {"YWJ", false, ""},        // likewise for "ab"
      {"====", false, ""},
  };
  for (const auto &c : cases) {
    bool ok = false;
    const std::string bytes = decoded(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(B64urlDecode, RoundTripsEveryLengthAndRespectsTheRoom) {
  unsigned char in[200];
  for (int i = 0; i < 200; i++) in[i] = (unsigned char)(i * 13 + 5);
  for (size_t n = 0; n <= sizeof in; n++) {
    char text[300];
    const size_t tlen = quivarel::b64url(in, n, text);
    std::string padded(text, tlen);
    while (padded.size() % 4) padded += '=';
    for (const std::string &t : {std::string(text, tlen), padded}) {
      unsigned char out[200];
      size_t len = 0;
      ASSERT_TRUE(quivarel::b64url_decode(t, out, n, len)) << t;  // room just right
      ASSERT_EQ(len, n);
      ASSERT_EQ(std::memcmp(out, in, n), 0) << n;
      if (n > 0) {
        ASSERT_FALSE(quivarel::b64url_decode(t, out, n - 1, len)) << "one byte too small: " << n;
      }
    }
  }
}

}  // namespace

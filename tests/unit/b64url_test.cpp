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

}  // namespace

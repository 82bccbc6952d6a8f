// SPDX-License-Identifier: Apache-2.0
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(DecimalTest, DigitsUpToTheBound) {
  constexpr uint64_t kAll = UINT64_MAX;
  const struct {
    const char *text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"007", 10, true, 7},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"18446744073709551615", kAll, true, kAll},
      {"18446744073709551616", kAll, false, 0},  // one past: would wrap
      {"99999999999999999999", kAll, false, 0},
      {"184467440737095516150", kAll, false, 0},
      {"9223372036854775807", INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MAX, false, 0},
      {"5", 4, false, 0},
      {"0", 0, true, 0},
      {"1", 0, false, 0},
      {"", kAll, false, 0},
      {"-1", kAll, false, 0},
      {"+1", kAll, false, 0},
      {" 1", kAll, false, 0},
      {"1 ", kAll, false, 0},
      {"1e3", kAll, false, 0},
      {"1.0", kAll, false, 0},
      {"0x10", kAll, false, 0},
  };
  for (const auto &c : cases) {
    uint64_t v = 12345;
    EXPECT_EQ(quivarel::read_decimal(c.text, c.max, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
  }
}

}  // namespace

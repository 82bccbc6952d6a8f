// SPDX-License-Identifier: Apache-2.0
// Whole numbers written in decimal by someone else (an authority, a host's
// JSON, a configuration entry). Every such number is read here, so no
// digit loop anywhere can overflow.
#ifndef QUIVAREL_BASE_DECIMAL_H_
#define QUIVAREL_BASE_DECIMAL_H_

#include <cstdint>
#include <string_view>

namespace quivarel {

// The value of text when it is one or more ASCII digits and at most max;
// false otherwise (a sign, a blank, a fraction or an exponent included),
// with value left as it was. Leading zeros are allowed.
bool read_decimal(std::string_view text, uint64_t max, uint64_t *value);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_DECIMAL_H_

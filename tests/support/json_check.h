// SPDX-License-Identifier: Apache-2.0
// Checks documents with a real JSON parser (python3's json module).
#ifndef QVTEST_SUPPORT_JSON_CHECK_H_
#define QVTEST_SUPPORT_JSON_CHECK_H_

#include <string>

namespace qvtest {

// Parses doc strictly and evaluates a Python expression over it as `d`
// (e.g. "d['error']"), returning str() of the result; "PARSE ERROR: ..."
// when doc is not valid JSON or its bytes are not well-formed UTF-8 (an
// overlong form, a surrogate or a code point above U+10FFFF included), and
// when a string holds an escaped surrogate without its partner.
std::string json_eval(const std::string &doc, const std::string &expr);

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_JSON_CHECK_H_

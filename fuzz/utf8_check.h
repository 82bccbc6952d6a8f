// SPDX-License-Identifier: Apache-2.0
// Well-formedness of UTF-8 text, decoded code point by code point, and of
// JSON as a strict reader takes it; written apart from the library's own
// scanner and tokenizer so that they check each other. Defined in
// utf8_check.cpp, which is built without coverage instrumentation.
#ifndef QVACME_FUZZ_UTF8_CHECK_H_
#define QVACME_FUZZ_UTF8_CHECK_H_

#include <string_view>

namespace qvfuzz {

// No stray continuation byte, no sequence cut short, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// One whole JSON value as RFC 8259 has it, white space around it allowed,
// every string valid UTF-8 and every surrogate escape in a high-low pair:
// what a strict reader accepts.
bool valid_json(std::string_view s);

// An error text of one line: no control byte at all.
bool one_line(std::string_view s);

}  // namespace qvfuzz

#endif  // QVACME_FUZZ_UTF8_CHECK_H_

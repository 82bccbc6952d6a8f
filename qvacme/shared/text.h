// SPDX-License-Identifier: Apache-2.0
// Texts from outside (names, paths, the authority's words, a certificate's
// names) checked as UTF-8 and made safe to print on a terminal or a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvacme {

// The length (1 to 4) of the UTF-8 sequence at text[at], its code point in
// cp; 0 when the bytes there are not one: a stray continuation byte, a cut
// or overlong sequence, a surrogate or a code point past U+10FFFF.
size_t utf8_sequence(std::string_view text, size_t at, char32_t& cp);

bool valid_utf8(std::string_view text);

// text with control characters (C0, DEL, C1) written as \n, \r, \t, \xNN or
// \u00NN and bytes that are not UTF-8 as \xNN, so printing it can neither
// move the cursor nor start a terminal sequence. Printable UTF-8, backslash
// included, stays as it is, so a text that went through once comes back
// unchanged.
std::string printable(std::string_view text);

// text as one quoted character-string of a zone file's TXT record (RFC
// 1035 section 5.1): " and \ after a backslash, every byte outside
// printable ASCII as \DDD. The record means the same bytes, and the line
// is safe on a terminal.
std::string zone_file_string(std::string_view text);

// text when it has at most max bytes, else its longest start that ends on a
// whole character and, with "..." after it, has at most max bytes (so a
// text cut once is kept as it is when cut again).
std::string cut_on_a_character(const std::string& text, size_t max);

// ASCII letters in lower case; DNS names compare without regard to case.
std::string lower_case(std::string text);

// bytes in standard base64 with padding (RFC 4648 section 4).
std::string base64(std::string_view bytes);
// text (standard base64, padded) decoded into bytes; false for anything
// else, an empty text decoding to nothing.
bool from_base64(std::string_view text, std::string& bytes);

// Overwrites text's bytes in a way the compiler keeps, then clears it.
void wipe_text(std::string& text);

}  // namespace qvacme

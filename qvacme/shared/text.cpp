// SPDX-License-Identifier: Apache-2.0
#include "shared/text.h"

#include <mbedtls/base64.h>

#include <cstdio>

namespace qvacme {

size_t utf8_sequence(std::string_view text, size_t at, char32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // A continuation byte, an overlong lead (C0, C1) or one past U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  const char32_t min = kMin[len];
  cp = lead & (0x7F >> len);
  if (text.size() - at < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(at + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char esc[8];
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = utf8_sequence(text, i, cp);
    if (n == 0) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += esc;
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(cp));
      out += esc;
    } else if (cp >= 0x80 && cp < 0xA0) {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string zone_file_string(std::string_view text) {
  std::string out = "\"";
  char esc[8];
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += {'\\', static_cast<char>(c)};
    } else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string lower_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string cut_on_a_character(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  static const std::string kMore = "...";
  size_t end = 0;
  char32_t cp;
  while (end < text.size()) {
    const size_t n = utf8_sequence(text, end, cp);
    const size_t step = n ? n : 1;  // a byte that is not UTF-8 stands alone
    if (end + step + kMore.size() > max) break;
    end += step;
  }
  return text.substr(0, end) + kMore;
}

void wipe_text(std::string& text) {
  // A volatile pointer, so the stores are not dropped as dead.
  volatile char* p = text.empty() ? nullptr : &text[0];
  for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
  text.shrink_to_fit();
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t written = 0;
  // Given this much room, the encoder cannot fail.
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written,
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.resize(written);
  return out;
}

bool from_base64(std::string_view text, std::string& bytes) {
  bytes.assign(text.size() / 4 * 3 + 3, '\0');
  size_t written = 0;
  const int rc = mbedtls_base64_decode(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), &written,
                                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bytes.resize(rc == 0 ? written : 0);
  return rc == 0;
}

}  // namespace qvacme

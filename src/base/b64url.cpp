// SPDX-License-Identifier: Apache-2.0
#include "base/b64url.h"

namespace quivarel {

const char B64URL[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

const char B64[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The unpadded text of in over the alphabet abc.
std::uint64_t encode(const char *abc, const unsigned char *in, std::uint64_t len, char *out) {
  char *o = out;
  std::uint64_t i = 0;
  for (; len - i >= 3; i += 3) {
    const unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
    o[0] = abc[v >> 18];
    o[1] = abc[(v >> 12) & 63];
    o[2] = abc[(v >> 6) & 63];
    o[3] = abc[v & 63];
    o += 4;
  }
  if (len - i == 1) {
    o[0] = abc[in[i] >> 2];
    o[1] = abc[(in[i] & 3) << 4];
    o += 2;
  } else if (len - i == 2) {
    o[0] = abc[in[i] >> 2];
    o[1] = abc[(in[i] & 3) << 4 | in[i + 1] >> 4];
    o[2] = abc[(in[i + 1] & 15) << 2];
    o += 3;
  }
  *o = '\0';
  return (std::uint64_t)(o - out);
}

}  // namespace

std::uint64_t b64url(const unsigned char *in, std::uint64_t len, char *out) { return encode(B64URL, in, len, out); }

std::uint64_t b64_padded(const unsigned char *in, std::uint64_t len, char *out) {
  std::uint64_t n = encode(B64, in, len, out);
  while (n % 4) out[n++] = '=';
  out[n] = '\0';
  return n;
}

namespace {

// Value of one base64url character, or -1.
int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool b64url_decode(std::string_view text, unsigned char *out, std::size_t cap, std::size_t &len) {
  len = 0;
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == '=') n--;
  if (n != text.size()) {
    // Padded: the whole text comes in groups of four, with one or two '='.
    const std::size_t pad = text.size() - n;
    if (text.size() % 4 != 0 || pad != (4 - n % 4) % 4) return false;
  }
  if (n % 4 == 1) return false;
  if (n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0) > cap) return false;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; i++) {
    const int v = b64url_value(text[i]);
    if (v < 0) return false;
    acc = (acc << 6 | (unsigned)v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[len++] = (unsigned char)(acc >> bits);
    }
  }
  // The bits left over after the last whole byte must be zero.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace quivarel

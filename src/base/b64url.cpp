#include "base/b64url.h"

namespace quivarel {

const char B64URL[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::uint64_t b64url(const unsigned char *in, std::uint64_t len, char *out) {
  char *o = out;
  std::uint64_t i = 0;
  for (; len - i >= 3; i += 3) {
    const unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
    o[0] = B64URL[v >> 18];
    o[1] = B64URL[(v >> 12) & 63];
    o[2] = B64URL[(v >> 6) & 63];
    o[3] = B64URL[v & 63];
    o += 4;
  }
  if (len - i == 1) {
    o[0] = B64URL[in[i] >> 2];
    o[1] = B64URL[(in[i] & 3) << 4];
    o += 2;
  } else if (len - i == 2) {
    o[0] = B64URL[in[i] >> 2];
    o[1] = B64URL[(in[i] & 3) << 4 | in[i + 1] >> 4];
    o[2] = B64URL[(in[i + 1] & 15) << 2];
    o += 3;
  }
  *o = '\0';
  return (std::uint64_t)(o - out);
}

}  // namespace quivarel

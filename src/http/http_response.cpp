#include "http/http_response.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace quivarel {
namespace {

// The C locale's white space, as strtol and strtoul skip it.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// strtol(p, nullptr, 10) narrowed to int32, but bounded by n: the received
// bytes need not hold a NUL after the digits.
int32_t parse_decimal(const char *p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_c_space(p[i])) ++i;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  long value = 0;
  bool overflow = false;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    int d = p[i] - '0';
    if (overflow) continue;
    if (value > (LONG_MAX - d) / 10) overflow = true;
    else value = value * 10 + d;
  }
  long result = overflow ? (negative ? LONG_MIN : LONG_MAX) : (negative ? -value : value);
  return static_cast<int32_t>(result);
}

// strtoul(p, nullptr, 16) bounded by end: white space, a sign and a "0x"
// prefix are accepted, reading stops at the first byte that is no hex digit.
unsigned long parse_hex(const char *p, const char *end) {
  while (p < end && is_c_space(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (end - p >= 3 && p[0] == '0' && ascii_lower(p[1]) == 'x' && hex_digit(p[2]) >= 0) p += 2;
  unsigned long value = 0;
  bool overflow = false;
  for (; p < end && hex_digit(*p) >= 0; ++p) {
    unsigned long d = static_cast<unsigned long>(hex_digit(*p));
    if (overflow) continue;
    if (value > (ULONG_MAX - d) / 16) overflow = true;
    else value = value * 16 + d;
  }
  if (overflow) return ULONG_MAX;
  return negative ? 0 - value : value;
}

void header_value_in(std::string_view headers, std::string_view name, char *dst,
                     uint64_t width) {
  if (width == 0) return;
  dst[0] = '\0';
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = headers.find("\r\n", pos);
    std::string_view line =
        headers.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.size() > name.size() + 1 && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i)
        same = ascii_lower(line[i]) == ascii_lower(name[i]);
      if (same) {
        std::size_t v = name.size() + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        copy_text(dst, static_cast<std::size_t>(width), line.substr(v));
        return;
      }
    }
    if (eol == std::string_view::npos) return;
    pos = eol + 2;
  }
}

}  // namespace

void header_value(const char *headers, const char *name, char *dst, uint64_t width) {
  if (width == 0) return;
  dst[0] = '\0';
  if (!headers || !name) return;
  header_value_in(headers, name, dst, width);
}

std::size_t chunked_decode(char *data, std::size_t len) {
  char *read = data;
  char *write = data;
  char *const end = data + len;
  while (read < end) {
    char *lf = static_cast<char *>(std::memchr(read, '\n', static_cast<std::size_t>(end - read)));
    if (!lf) break;
    unsigned long size = parse_hex(read, end);
    if (size == 0) break;  // last chunk; any trailer is dropped
    char *chunk = lf + 1;
    std::size_t left = static_cast<std::size_t>(end - chunk);
    if (size > left) {  // cut off: keep what arrived
      std::memmove(write, chunk, left);
      write += left;
      break;
    }
    std::memmove(write, chunk, size);
    write += size;
    read = chunk + size;
    while (read < end && (*read == '\r' || *read == '\n')) ++read;
  }
  *write = '\0';
  return static_cast<std::size_t>(write - data);
}

int parse_http_response(const char *data, std::size_t len, const char *host,
                        acme_http_response *resp) {
  std::memset(resp, 0, sizeof *resp);
  if (!host) host = "";
  // The head is searched only up to the first NUL, as in a C text.
  std::string_view text(data, data ? strnlen(data, len) : 0);
  std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos || len < 12) {
    acme_set_error("malformed HTTP response from %s", host);
    return -1;
  }
  std::string_view headers = text.substr(0, head_end);

  // "HTTP/1.1 " is not examined: the code starts at byte 9 and, like a C
  // text cut at the end of the head, never runs past it.
  std::size_t status_end = head_end >= 9 ? head_end : len;
  resp->status = parse_decimal(data + 9, status_end - 9);
  header_value_in(headers, "Replay-Nonce", resp->nonce, sizeof resp->nonce);
  header_value_in(headers, "Location", resp->location, sizeof resp->location);
  header_value_in(headers, "Content-Type", resp->content_type, sizeof resp->content_type);
  char transfer_encoding[64];
  header_value_in(headers, "Transfer-Encoding", transfer_encoding, sizeof transfer_encoding);

  // The end of the stream ends the body; Content-Length is not consulted.
  std::size_t body_start = head_end + 4;
  std::size_t body_len = len - body_start;
  char *body = static_cast<char *>(std::malloc(body_len + 1));
  if (!body) {
    acme_set_error("oom");
    return -1;
  }
  if (body_len) std::memcpy(body, data + body_start, body_len);
  body[body_len] = '\0';
  if (std::strstr(transfer_encoding, "chunked")) body_len = chunked_decode(body, body_len);
  resp->body = body;
  resp->body_len = body_len;
  return 0;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
#include "http/http_response.h"

#include <climits>
#include <cstdint>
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

// strtol(p, nullptr, 10), but bounded by n: the received bytes need not
// hold a NUL after the digits.
long parse_decimal(const char *p, std::size_t n) {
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
  return overflow ? (negative ? LONG_MIN : LONG_MAX) : (negative ? -value : value);
}

// strtoul(p, nullptr, 16) bounded by end: white space, a sign and a "0x"
// prefix are accepted, reading stops at the first byte that is no hex digit.
// *digits_end is where the digits end, or null when there was none.
unsigned long parse_hex(const char *p, const char *end, const char **digits_end) {
  while (p < end && is_c_space(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (end - p >= 3 && p[0] == '0' && ascii_lower(p[1]) == 'x' && hex_digit(p[2]) >= 0) p += 2;
  unsigned long value = 0;
  bool overflow = false;
  const char *first = p;
  for (; p < end && hex_digit(*p) >= 0; ++p) {
    unsigned long d = static_cast<unsigned long>(hex_digit(*p));
    if (overflow) continue;
    if (value > (ULONG_MAX - d) / 16) overflow = true;
    else value = value * 16 + d;
  }
  *digits_end = p > first ? p : nullptr;
  if (overflow) return ULONG_MAX;
  return negative ? 0 - value : value;
}

// Calls fn with the value of each header line "name:value" in turn (the
// matching rule of header_value) until fn returns false.
template <typename Fn>
void for_each_header(std::string_view headers, std::string_view name, Fn fn) {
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
        if (!fn(line.substr(v))) return;
      }
    }
    if (eol == std::string_view::npos) return;
    pos = eol + 2;
  }
}

void header_value_in(std::string_view headers, std::string_view name, char *dst,
                     uint64_t width) {
  if (width == 0) return;
  dst[0] = '\0';
  for_each_header(headers, name, [&](std::string_view value) {
    copy_text(dst, static_cast<std::size_t>(width), value);
    return false;
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole text of decimal digits that fits a size_t.
bool decimal_size(std::string_view s, std::size_t *out) {
  std::size_t n = 0;
  for (char c : s) {
    unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (d > 9 || n > (SIZE_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return !s.empty();
}

// Every Content-Length line, and every item of a comma-separated list in
// one, must be the same decimal number. False when one is not; *present
// says whether there was any.
bool content_length(std::string_view headers, bool *present, std::size_t *length) {
  *present = false;
  bool ok = true;
  for_each_header(headers, "Content-Length", [&](std::string_view value) {
    for (std::size_t start = 0; start != std::string_view::npos;) {
      std::size_t comma = value.find(',', start);
      std::size_t n = 0;
      if (!decimal_size(trim_blanks(value.substr(start, comma - start)), &n) || (*present && n != *length))
        return ok = false;
      *present = true;
      *length = n;
      start = comma == std::string_view::npos ? comma : comma + 1;
    }
    return true;
  });
  return ok;
}

}  // namespace

void header_value(const char *headers, const char *name, char *dst, uint64_t width) {
  if (width == 0) return;
  dst[0] = '\0';
  if (!headers || !name) return;
  header_value_in(headers, name, dst, width);
}

BodyFraming body_framing(const char *data, std::size_t len, const char *method) {
  BodyFraming f;
  // The head is searched only up to the first NUL, as in a C text.
  std::string_view text(data, data ? strnlen(data, len) : 0);
  std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos || len < 12) return f;
  f.head_len = head_end;
  f.body_start = head_end + 4;
  // "HTTP/1.1 " is not examined: the code starts at byte 9 and, like a C
  // text cut at the end of the head, never runs past it.
  std::size_t status_end = head_end >= 9 ? head_end : len;
  // Judged before it is narrowed, so that no number outside the range
  // passes for one inside it.
  const long status = parse_decimal(data + 9, status_end - 9);
  if (status < 100 || status > 999) {
    f.kind = BodyFraming::kMalformed;
    return f;
  }
  f.status = static_cast<int32_t>(status);

  std::string_view headers = text.substr(0, head_end);
  if ((method && std::strcmp(method, "HEAD") == 0) || (f.status >= 100 && f.status < 200) ||
      f.status == 204 || f.status == 304) {
    f.kind = BodyFraming::kNoBody;
    return f;
  }
  char transfer_encoding[64];
  header_value_in(headers, "Transfer-Encoding", transfer_encoding, sizeof transfer_encoding);
  // Chunking overrides any Content-Length.
  if (std::strstr(transfer_encoding, "chunked")) {
    f.kind = BodyFraming::kChunked;
    return f;
  }
  bool announced = false;
  if (!content_length(headers, &announced, &f.length)) f.kind = BodyFraming::kMalformed;
  else f.kind = announced ? BodyFraming::kLength : BodyFraming::kStreamEnd;
  return f;
}

ChunkedBody chunked_decode(char *data, std::size_t len) {
  char *read = data;
  char *write = data;
  char *const end = data + len;
  bool complete = false;
  while (read < end) {
    char *lf = static_cast<char *>(std::memchr(read, '\n', static_cast<std::size_t>(end - read)));
    if (!lf) break;
    const char *digits_end = nullptr;
    unsigned long size = parse_hex(read, end, &digits_end);
    if (size == 0) {  // last chunk; any trailer is dropped
      // Only a size line of its own that reads 0 marks the end: white space
      // skipped before the digits may run past the line feed.
      complete = digits_end && digits_end <= lf;
      break;
    }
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
  return {static_cast<std::size_t>(write - data), complete};
}

ChunkedEnd chunked_message_end(const char *data, std::size_t len) {
  const char *const end = data + len;
  const char *at = data;
  for (;;) {
    const char *lf = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (!lf) return {ChunkedEnd::kMore, 0};
    const char *digits_end = nullptr;
    const unsigned long size = parse_hex(at, lf, &digits_end);
    if (!digits_end || digits_end == at || digits_end > lf) return {ChunkedEnd::kBroken, 0};
    if (size == 0) break;
    const std::size_t left = static_cast<std::size_t>(end - (lf + 1));
    if (size > left || left - size < 2) return {ChunkedEnd::kMore, 0};
    at = lf + 1 + size;
    if (at[0] != '\r' || at[1] != '\n') return {ChunkedEnd::kBroken, 0};
    at += 2;
  }
  // After the last chunk: trailer lines, then an empty one.
  at = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))) + 1;
  for (;;) {
    const char *lf = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (!lf) return {ChunkedEnd::kMore, 0};
    if (lf == at || (lf == at + 1 && at[0] == '\r')) return {ChunkedEnd::kEnd, static_cast<std::size_t>(lf + 1 - data)};
    at = lf + 1;
  }
}

int parse_http_response(const char *data, std::size_t len, const char *method, const char *host,
                        acme_http_response *resp, ResponseExtras *extras) {
  std::memset(resp, 0, sizeof *resp);
  if (extras) std::memset(extras, 0, sizeof *extras);
  if (!host) host = "";
  const BodyFraming f = body_framing(data, len, method);
  if (f.kind == BodyFraming::kNoHead || f.kind == BodyFraming::kMalformed) {
    acme_set_error("malformed HTTP response from %s", host);
    return -1;
  }
  const std::size_t received = len - f.body_start;
  std::size_t body_len = received;
  if (f.kind == BodyFraming::kNoBody) body_len = 0;
  if (f.kind == BodyFraming::kLength) {
    if (received < f.length) {
      acme_set_error("%s: body cut short: %zu of %zu bytes", host, received, f.length);
      return -1;
    }
    body_len = f.length;  // bytes beyond the announced length are no part of it
  }

  std::string_view headers(data, f.head_len);
  resp->status = f.status;
  header_value_in(headers, "Replay-Nonce", resp->nonce, sizeof resp->nonce);
  header_value_in(headers, "Location", resp->location, sizeof resp->location);
  header_value_in(headers, "Content-Type", resp->content_type, sizeof resp->content_type);
  if (extras) header_value_in(headers, "Retry-After", extras->retry_after, sizeof extras->retry_after);

  char *body = static_cast<char *>(std::malloc(body_len + 1));
  if (!body) {
    acme_set_error("oom");
    return -1;
  }
  if (body_len) std::memcpy(body, data + f.body_start, body_len);
  body[body_len] = '\0';
  if (f.kind == BodyFraming::kChunked) {
    ChunkedBody decoded = chunked_decode(body, body_len);
    if (!decoded.complete) {
      std::free(body);
      std::memset(resp, 0, sizeof *resp);
      if (extras) std::memset(extras, 0, sizeof *extras);
      acme_set_error("%s: body cut short: last chunk missing after %zu bytes", host, received);
      return -1;
    }
    body_len = decoded.len;
  }
  resp->body = body;
  resp->body_len = body_len;
  return 0;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// Response parsing on received bytes: the whole record, header lookups on
// the head, and chunked decoding of the raw input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_response.h"

namespace {

using namespace quivarel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <std::size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

// The input as a body, sent plain, with its length and chunked (chunk
// sizes, hex case and extensions varying with the bytes): each must come
// back unchanged. Announcing one byte more, or leaving out the last chunk,
// must fail.
void body_round_trip(const char *bytes, std::size_t size) {
  std::string chunked;
  static const std::size_t kSizes[] = {1, 7, 16, 255, 4096};
  for (std::size_t pos = 0, k = 0; pos < size; k++) {
    std::size_t n = kSizes[(static_cast<unsigned char>(bytes[pos]) + k) % 5];
    if (n > size - pos) n = size - pos;
    char line[32];
    std::snprintf(line, sizeof line, k % 2 ? "%zX;k=v\r\n" : "%zx\r\n", n);
    chunked += line;
    chunked.append(bytes + pos, n);
    chunked += "\r\n";
    pos += n;
  }
  const std::string body(bytes, size);
  const std::string plain_head = "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto length_head = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  const std::string messages[] = {plain_head + body, length_head(size) + body + "after",
                                  chunked_head + chunked + "0\r\n\r\n"};
  for (const std::string &m : messages) {
    acme_http_response resp;
    check(parse_http_response(m.data(), m.size(), "GET", "ca.test", &resp) == 0);
    check(resp.status == 200 && resp.body_len == size &&
          (size == 0 || std::memcmp(resp.body, bytes, size) == 0));
    std::free(resp.body);
  }
  const std::string cut[] = {length_head(size + 1) + body, chunked_head + chunked};
  for (const std::string &m : cut) {
    acme_http_response resp;
    check(parse_http_response(m.data(), m.size(), "GET", "ca.test", &resp) == -1);
    check(resp.body == nullptr && resp.status == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);

  acme_http_response resp;
  std::memset(&resp, 0x5a, sizeof resp);
  // The first byte's low bit picks the method: a HEAD answer has no body.
  const char *method = size && (data[0] & 1) ? "HEAD" : "GET";
  if (parse_http_response(size ? bytes : nullptr, size, method, "ca.test", &resp) == 0) {
    check(resp.body != nullptr && resp.body_len <= size && resp.body[resp.body_len] == '\0');
    check(resp.status >= 100 && resp.status <= 999);
    check(method[0] != 'H' || resp.body_len == 0);
    check(terminated(resp.nonce) && terminated(resp.location) && terminated(resp.content_type));
    std::free(resp.body);
  } else {
    check(resp.body == nullptr && resp.status == 0);
  }

  // Header lookups on the head, NUL-terminated as the transport keeps it;
  // one byte past each width must stay untouched.
  std::string_view text(bytes, size);
  std::size_t head = text.find("\r\n\r\n");
  if (head == std::string_view::npos) head = size;
  std::unique_ptr<char[]> headers(new char[head + 1]);
  if (head) std::memcpy(headers.get(), bytes, head);
  headers[head] = '\0';
  static const char *const kNames[] = {"Replay-Nonce", "Location", "Content-Type",
                                       "Transfer-Encoding", "X", ""};
  static const uint64_t kWidths[] = {0, 1, 7, 256};
  for (const char *name : kNames) {
    for (uint64_t width : kWidths) {
      std::unique_ptr<char[]> dst(new char[width + 1]);
      std::memset(dst.get(), '#', width + 1);
      header_value(headers.get(), name, dst.get(), width);
      check(dst[width] == '#');
      if (width) check(std::memchr(dst.get(), '\0', width) != nullptr);
    }
  }

  // The decoder writes in place and needs one spare byte for the NUL.
  std::unique_ptr<char[]> chunked(new char[size + 1]);
  if (size) std::memcpy(chunked.get(), bytes, size);
  std::size_t n = chunked_decode(chunked.get(), size).len;
  check(n <= size && chunked[n] == '\0');

  body_round_trip(bytes, size);
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Helpers around one answer of the authority.
#ifndef QUIVAREL_ACME_RESPONSE_H_
#define QUIVAREL_ACME_RESPONSE_H_

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "quivarel-acme.h"

namespace quivarel {

// Owns the answer's body: released when the owner goes out of scope.
class Response {
 public:
  Response() = default;
  ~Response() { release(); }
  Response(const Response &) = delete;
  Response &operator=(const Response &) = delete;
  void release() {
    std::free(r_.body);
    r_.body = nullptr;
  }
  acme_http_response *get() { return &r_; }
  acme_http_response *operator->() { return &r_; }
  // The body as a message quotes it: its first 300 bytes on one line, or
  // the empty text when there is none.
  std::string quoted_body() const { return quoted(r_.body); }
  static std::string quoted(const char *body) {
    return body ? one_line(body, kQuotedBodyBytes) : std::string();
  }
  static constexpr std::size_t kQuotedBodyBytes = 300;

 private:
  acme_http_response r_{};
};

}  // namespace quivarel

#endif  // QUIVAREL_ACME_RESPONSE_H_

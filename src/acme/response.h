// Helpers around one answer of the authority.
#ifndef QUIVAREL_ACME_RESPONSE_H_
#define QUIVAREL_ACME_RESPONSE_H_

#include <cstdlib>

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
  // The body, or the empty text when there is none (for messages).
  const char *body_or_empty() const { return r_.body ? r_.body : ""; }

 private:
  acme_http_response r_{};
};

}  // namespace quivarel

#endif  // QUIVAREL_ACME_RESPONSE_H_

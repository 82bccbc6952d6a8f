// SPDX-License-Identifier: Apache-2.0
// Socket-free halves of a request: the URL split and the request text.
#ifndef QUIVAREL_HTTP_HTTP_REQUEST_H_
#define QUIVAREL_HTTP_HTTP_REQUEST_H_

#include <cstddef>

namespace quivarel {

struct HttpsUrl {
  char host[256];      // at most 255 bytes; may be empty
  char port[8];        // cut to 7 bytes, not validated; "443" by default
  char path[512];      // from the first '/', cut to 511 bytes; "/" by default
  bool port_given;     // the URL named a port: the Host line carries it
};

// Splits an "https://" URL. Returns 0, or -1 with one of these set:
//   "URL has byte 0x<hh> at offset <i>: <url up to that byte>" for a space,
//   a control byte or DEL anywhere in the URL (checked first)
//   "only https URLs supported: <url>"
//   "host too long"
int parse_https_url(const char *url, HttpsUrl *out);

// The whole request (head, then body bytes without a NUL) in one malloc'd
// block sized to fit; *len gets its length. Content-Type and Content-Length
// are sent only with a body; a null content type becomes
// "application/jose+json". The Connection line says "close", or
// "keep-alive" when keep_alive is set; nothing else differs. Returns null
// with "oom" set when out of memory.
char *format_request(const char *method, const HttpsUrl &url, const char *content_type,
                     const char *body, std::size_t *len, bool keep_alive = false);

}  // namespace quivarel

#endif  // QUIVAREL_HTTP_HTTP_REQUEST_H_

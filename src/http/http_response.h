// Socket-free HTTP/1.1 response parsing: header lookup, the response record
// and chunked decoding. Everything here works on bytes already received.
#ifndef QUIVAREL_HTTP_HTTP_RESPONSE_H_
#define QUIVAREL_HTTP_HTTP_RESPONSE_H_

#include <cstddef>
#include <cstdint>

#include "quivarel-acme.h"

namespace quivarel {

// Value of the first header line "name:value" in headers (lines end at
// CR LF; the name matches without regard to case, the colon must follow it
// directly; spaces and tabs before the value are skipped). dst gets at most
// width - 1 bytes and a NUL; empty when absent. headers may be null.
void header_value(const char *headers, const char *name, char *dst, uint64_t width);

// Decodes a chunked body in place and returns its new length; a NUL is
// written after the decoded bytes, so data must hold len + 1 bytes. Never
// reads past data + len: a cut-off chunk keeps what arrived.
std::size_t chunked_decode(char *data, std::size_t len);

// Fills resp (zeroed first) from the len bytes of a complete response:
// status, Replay-Nonce, Location, Content-Type, and a heap copy of the body
// (NUL-terminated, de-chunked when Transfer-Encoding says chunked). Returns 0,
// or -1 with "malformed HTTP response from <host>" (or "oom") set; after a
// failure resp->body is null. data is only read.
int parse_http_response(const char *data, std::size_t len, const char *host,
                        acme_http_response *resp);

}  // namespace quivarel

#endif  // QUIVAREL_HTTP_HTTP_RESPONSE_H_

// SPDX-License-Identifier: Apache-2.0
// Socket-free HTTP/1.1 response parsing: header lookup, body framing, the
// response record and chunked decoding. Everything here works on bytes
// already received.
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

// Where the body of a response ends, as its head says. The head ends at the
// first CR LF CR LF before any NUL byte; the status is the number at byte 9,
// from 100 to 999.
struct BodyFraming {
  enum Kind {
    kNoHead,     // no CR LF CR LF yet, or fewer than 12 bytes
    kMalformed,  // a status outside 100..999 (status left 0), a Content-Length
                 // that is no decimal number, or two that differ
    kNoBody,     // answers to HEAD, 1xx, 204 and 304, whatever their head announces
    kLength,     // Content-Length bytes follow the head
    kChunked,    // chunks up to the zero-size one (Transfer-Encoding says "chunked")
    kStreamEnd,  // neither announced: the end of the stream ends the body
  };
  Kind kind = kNoHead;
  int32_t status = 0;
  std::size_t head_len = 0;    // the head without its CR LF CR LF
  std::size_t body_start = 0;  // head_len + 4
  std::size_t length = 0;      // kLength: the announced length
};
// method is the request's ("HEAD" announces no body); it may be null.
BodyFraming body_framing(const char *data, std::size_t len, const char *method);

// Decodes a chunked body in place; a NUL is written after the decoded
// bytes, so data must hold len + 1 bytes. Never reads past data + len: a
// cut-off chunk keeps what arrived, and complete says whether the zero-size
// last chunk (its size line whole) was reached.
struct ChunkedBody {
  std::size_t len;
  bool complete;
};
ChunkedBody chunked_decode(char *data, std::size_t len);

// Where a chunked message ends in the len bytes after its head, for a
// connection that stays open: kMore while the zero-size chunk and the empty
// line after any trailer have not all arrived, kEnd with end the length of
// the whole message, kBroken when the bytes are no chunk framing (a size
// line without hexadecimal digits, or a chunk not followed by CR LF).
struct ChunkedEnd {
  enum Kind { kMore, kEnd, kBroken };
  Kind kind;
  std::size_t end;
};
ChunkedEnd chunked_message_end(const char *data, std::size_t len);

// Headers the library reads for itself beyond those of the public record.
struct ResponseExtras {
  char retry_after[64];  // Retry-After, empty when absent
  // Set by https_request on failure when the whole request went out and no
  // whole answer came back, without a cancel: the server may have acted on it.
  bool unanswered;
};

// Fills resp (zeroed first) from the len bytes of a whole response to
// method: status, Replay-Nonce, Location, Content-Type, and a heap copy of
// the body (NUL-terminated, de-chunked, at most Content-Length bytes).
// Returns 0, or -1 with one of these set, resp zeroed and no body:
//   "malformed HTTP response from <host>" (no whole head, a status outside
//    100..999, or a Content-Length that is no one length)
//   "<host>: body cut short: <got> of <announced> bytes"
//   "<host>: body cut short: last chunk missing after <got> bytes" (the
//    bytes after the head, chunk framing included)
//   "oom" (status and headers stay filled then, body null)
// data is only read. extras, when given, is zeroed first and filled from
// the same head (zeroed again when the body is cut short).
int parse_http_response(const char *data, std::size_t len, const char *method, const char *host,
                        acme_http_response *resp, ResponseExtras *extras = nullptr);

}  // namespace quivarel

#endif  // QUIVAREL_HTTP_HTTP_RESPONSE_H_

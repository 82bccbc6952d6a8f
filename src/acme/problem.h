// SPDX-License-Identifier: Apache-2.0
// The authority's answer behind the latest failure, kept for the host
// (acme_last_problem): the HTTP status, the problem document's type,
// detail and subproblems (RFC 8555 section 6.7), and Retry-After.
#ifndef QUIVAREL_ACME_PROBLEM_H_
#define QUIVAREL_ACME_PROBLEM_H_

#include <string_view>

#include "http/http_response.h"
#include "quivarel-acme.h"

namespace quivarel {

// Forgets what was kept.
void clear_problem();

// Every answer of the authority passes here: an error status (400 and up)
// is kept with its problem document, when the body is one, and its
// Retry-After; any other answer forgets what was kept, since it is the
// latest exchange that explains a failure.
void note_answer(const acme_http_response &r, const ResponseExtras &extras);

// A problem document found inside a successful answer (the "error" of a
// challenge that failed): kept with the document's own "status" member as
// the status, 0 when it has none.
void note_problem_document(std::string_view json_object);

// The kept problem's type, "" when none is kept.
const char *problem_type();

// {"status":N,"type":"..","detail":"..","subproblems":[{"type":"..",
// "detail":"..","identifier":{"type":"..","value":".."}}],"retry_after":N},
// or "{}" when nothing is kept. Texts are the document's, as received.
const char *problem_to_json();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_PROBLEM_H_

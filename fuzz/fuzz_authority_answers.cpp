// SPDX-License-Identifier: Apache-2.0
// What the library reads from the authority beside the JSON tokenizer: a
// problem document as an error answer's body (and inside a challenge), a
// renewal window, Retry-After values, RFC 3339 times and HTTP dates, and the
// certificate a host passes for renewal information, and an issuer domain
// name of a dns-persist-01 challenge. Whatever the input, the
// texts handed to the host must be whole JSON objects that a strict reader
// takes, and an error text must be one line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "acme/persist_record.h"
#include "acme/problem.h"
#include "acme/renewal.h"
#include "base/json_tokenizer.h"
#include "base/text.h"
#include "base/timestamps.h"
#include "http/http_response.h"
#include "quivarel-acme.h"
#include "utf8_check.h"

namespace {

using namespace quivarel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A text the library hands out: one whole JSON object, nothing after it.
void check_object(const char *json) {
  const std::size_t len = std::strlen(json);
  check(len > 0 && json[0] == '{' && qvfuzz::valid_json(std::string_view(json, len)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy

  Timestamp t;
  if (parse_rfc3339(text, &t)) check(t.nanos >= 0 && t.nanos < 1000000000);
  int64_t seconds = 0;
  parse_http_date(text, &seconds);
  const int64_t retry = retry_after_seconds(text, 784111777);
  check(retry >= 0 && retry <= kMaxRetryAfter);

  acme_http_response r;
  std::memset(&r, 0, sizeof r);
  r.status = 400 + (size ? data[0] % 200 : 0);
  r.body = const_cast<char *>(text.c_str());
  r.body_len = size;
  ResponseExtras extras;
  copy_text(extras.retry_after, text);
  note_answer(r, extras);
  check_object(problem_to_json());
  note_problem_document(text);
  check_object(problem_to_json());

  if (read_renewal_window(text.c_str(), "aGk.AQ", retry) == 0) {
    check_object(renewal_info_json());
  } else {
    check(renewal_info_json()[0] == '\0');
    check(qvfuzz::one_line(acme_last_error()));
  }

  char id[kMaxCertIdLength + 1];
  if (cert_identifier(text.c_str(), id) == 0) check(is_cert_identifier(id));

  // An issuer name that is taken holds nothing that could end a record's
  // parameter: lower-case LDH labels only, and no trailing dot.
  std::string issuer;
  if (!issuer_domain_problem(text, issuer)) {
    check(!issuer.empty() && issuer.size() <= 253 && issuer.front() != '.' && issuer.back() != '.');
    for (char c : issuer) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Renewal information (RFC 9773): the identifier of a certificate and the
// window in which the authority suggests renewing it.
#ifndef QUIVAREL_ACME_RENEWAL_H_
#define QUIVAREL_ACME_RENEWAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <mbedtls/x509_crt.h>

namespace quivarel {

// The longest certificate identifier accepted or made.
constexpr std::size_t kMaxCertIdLength = 255;

// The identifier of the first certificate in pem: base64url of its
// Authority Key Identifier's keyIdentifier, ".", base64url of the DER
// content bytes of its serial number. 0, or -1 with the error text set.
int cert_identifier(const char *pem, char (&out)[kMaxCertIdLength + 1]);

// Parses the first PEM certificate of pem into crt (an initialised, empty
// chain). 0, or -1 with the error text set.
int parse_first_certificate(const char *pem, mbedtls_x509_crt *crt);

// Whether text has the shape of such an identifier: two non-empty
// base64url texts (no padding) joined by ".", at most kMaxCertIdLength.
bool is_cert_identifier(std::string_view text);

// Behind acme_renewal_info: fetches the renewal window of the first
// certificate in cert_pem with an unauthenticated GET of the directory's
// renewalInfo URL, "/" and the identifier. 0, or -1 with the error text set.
int client_renewal_info(const char *cert_pem);

// Checks the window of a renewalInfo answer (a suggestedWindow whose start
// and end are RFC 3339 times, end after start) and makes the host's JSON of
// it, cert_id and retry_after (renewal_info_json); -1 with the message
// saying what is wrong and that JSON empty.
int read_renewal_window(const char *body, const char *cert_id, int64_t retry_after);

// The answer of the latest successful client_renewal_info as JSON
// ({"cert_id","suggested_window":{"start","end"},"explanation_url",
// "retry_after"}), "" before one and from the start of the next.
const char *renewal_info_json();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_RENEWAL_H_

// SPDX-License-Identifier: Apache-2.0
// Decodes and verifies the flattened JWS bodies the library sends.
#ifndef QVTEST_SUPPORT_JWS_CHECK_H_
#define QVTEST_SUPPORT_JWS_CHECK_H_

#include <string>

namespace qvtest {

std::string b64url_decode(const std::string &text);

struct DecodedJws {
  bool parsed = false;        // the body held the three members
  std::string protected_b64;  // as sent
  std::string payload_b64;
  std::string signature_b64;
  std::string header;   // decoded protected header (JSON text)
  std::string payload;  // decoded payload
  std::string signature;
};
DecodedJws decode_jws(const std::string &body);

// Whether the ES256 signature verifies with the public key of jwk (the
// {"crv","kty","x","y"} text).
bool verify_es256(const DecodedJws &jws, const std::string &jwk);

// The raw text of a top-level member of a JSON object ("" when absent).
std::string json_member(const std::string &json, const std::string &key);

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_JWS_CHECK_H_

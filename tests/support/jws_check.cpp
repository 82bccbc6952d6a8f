// SPDX-License-Identifier: Apache-2.0
#include "support/jws_check.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include "base/json_tokenizer.h"

namespace qvtest {

std::string b64url_decode(const std::string &text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return out;
    acc = acc << 6 | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back((char)((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string json_member(const std::string &json, const std::string &key) {
  quivarel::JsonDoc<512> doc;
  if (doc.parse(json.c_str(), json.size()) < 1) return "";
  int v = doc.find(key);
  return v < 0 ? "" : std::string(doc.text(v));
}

DecodedJws decode_jws(const std::string &body) {
  DecodedJws j;
  quivarel::JsonDoc<16> doc;
  if (doc.parse(body.c_str(), body.size()) != 7) return j;
  int p = doc.find("protected"), l = doc.find("payload"), s = doc.find("signature");
  if (p < 0 || l < 0 || s < 0) return j;
  j.parsed = true;
  j.protected_b64 = std::string(doc.text(p));
  j.payload_b64 = std::string(doc.text(l));
  j.signature_b64 = std::string(doc.text(s));
  j.header = b64url_decode(j.protected_b64);
  j.payload = b64url_decode(j.payload_b64);
  j.signature = b64url_decode(j.signature_b64);
  return j;
}

bool verify_es256(const DecodedJws &jws, const std::string &jwk) {
  const std::string x = b64url_decode(json_member(jwk, "x"));
  const std::string y = b64url_decode(json_member(jwk, "y"));
  if (x.size() != 32 || y.size() != 32 || jws.signature.size() != 64) return false;
  const std::string input = jws.protected_b64 + "." + jws.payload_b64;
  unsigned char digest[32];
  mbedtls_sha256((const unsigned char *)input.data(), input.size(), digest, 0);
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  std::string point = std::string(1, '\x04') + x + y;
  bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_point_read_binary(&grp, &q, (const unsigned char *)point.data(),
                                          point.size()) == 0 &&
            mbedtls_mpi_read_binary(&r, (const unsigned char *)jws.signature.data(), 32) == 0 &&
            mbedtls_mpi_read_binary(&s, (const unsigned char *)jws.signature.data() + 32, 32) == 0 &&
            mbedtls_ecdsa_verify(&grp, digest, sizeof digest, &q, &r, &s) == 0;
  mbedtls_mpi_free(&s);
  mbedtls_mpi_free(&r);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return ok;
}

}  // namespace qvtest

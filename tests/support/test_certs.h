// SPDX-License-Identifier: Apache-2.0
// Certificates made in-process for tests: key pairs, certificates signed by
// a given issuer key, and a small issuer that turns a signing request into a
// chain as an ACME authority would. Failures throw std::runtime_error.
#ifndef QVTEST_SUPPORT_TEST_CERTS_H_
#define QVTEST_SUPPORT_TEST_CERTS_H_

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

enum class KeyType { kEcP256, kRsa2048 };

// Throws std::runtime_error "step: <Mbed TLS text>" unless ret is 0.
void check_mbedtls(int ret, const char *step);

// A seeded generator for test code.
struct TestRng {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  TestRng();
  ~TestRng();
  TestRng(const TestRng &) = delete;
  TestRng &operator=(const TestRng &) = delete;
};

struct TestKey {
  mbedtls_pk_context ctx;
  TestKey() { mbedtls_pk_init(&ctx); }
  ~TestKey() { mbedtls_pk_free(&ctx); }
  TestKey(const TestKey &) = delete;
  TestKey &operator=(const TestKey &) = delete;
};

void generate_key(TestKey &key, KeyType type, TestRng &rng);
std::string key_pem(TestKey &key);

// One certificate, PEM. A CA may sign certificates; any other certificate
// carries the DNS names (and 127.0.0.1 when with_ip) as subjectAltName.
struct CertTemplate {
  CertTemplate(const mbedtls_pk_context *subject_key_, mbedtls_pk_context *issuer_key_, std::string subject_name_,
               std::string issuer_name_, bool is_ca_ = false)
      : subject_key(subject_key_), issuer_key(issuer_key_), subject_name(std::move(subject_name_)),
        issuer_name(std::move(issuer_name_)), is_ca(is_ca_) {}
  const mbedtls_pk_context *subject_key;  // the public half is enough
  mbedtls_pk_context *issuer_key;
  std::string subject_name;  // "CN=..."
  std::string issuer_name;
  bool is_ca;
  std::vector<std::string> dns_names;
  bool with_ip = false;
  unsigned serial = 1;
};
std::string make_certificate(const CertTemplate &tmpl, TestRng &rng);

// The chain for a DER signing request: a leaf for the request's public key,
// subject and DNS names, signed by a process-wide test issuer, followed by
// the issuer's certificate.
std::string issue_chain(const std::string &csr_der);
// PEM of the issuer that issue_chain signs with.
const std::string &test_issuer_pem();

// Whether the first certificate of chain_pem is for the key in key_pem.
bool leaf_matches_key(const std::string &chain_pem, const std::string &key_pem);

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_TEST_CERTS_H_

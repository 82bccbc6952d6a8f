// SPDX-License-Identifier: Apache-2.0
#include "support/test_certs.h"

#include <mbedtls/error.h>
#include <mbedtls/pem.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qvtest {
namespace {

template <typename T, void (*Init)(T *), void (*Free)(T *)>
struct Owner {
  T ctx;
  Owner() { Init(&ctx); }
  ~Owner() { Free(&ctx); }
  Owner(const Owner &) = delete;
  Owner &operator=(const Owner &) = delete;
};
using CertWriter = Owner<mbedtls_x509write_cert, mbedtls_x509write_crt_init, mbedtls_x509write_crt_free>;
using Csr = Owner<mbedtls_x509_csr, mbedtls_x509_csr_init, mbedtls_x509_csr_free>;
using Crt = Owner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

struct Issuer {
  static constexpr const char *kName = "CN=qvtest issuing CA,O=qvtest";
  TestRng rng;
  TestKey key;
  std::string cert;
  std::mutex mutex;  // the generator and the key serve one signature at a time
  std::atomic<unsigned> serial{100};
  Issuer() {
    generate_key(key, KeyType::kEcP256, rng);
    CertTemplate tmpl{&key.ctx, &key.ctx, kName, kName, true};
    cert = make_certificate(tmpl, rng);
  }
};

Issuer &issuer() {
  static Issuer the_issuer;  // made once, on first use
  return the_issuer;
}

}  // namespace

void check_mbedtls(int ret, const char *step) {
  if (ret == 0) return;
  char text[128];
  mbedtls_strerror(ret, text, sizeof text);
  throw std::runtime_error(std::string(step) + ": " + text);
}

TestRng::TestRng() {
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  static const unsigned char kPersonal[] = "qvtest-certs";
  int ret = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonal, sizeof kPersonal - 1);
  if (ret != 0) {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    check_mbedtls(ret, "drbg seed");
  }
}

TestRng::~TestRng() {
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

void generate_key(TestKey &key, KeyType type, TestRng &rng) {
  if (type == KeyType::kRsa2048) {
    check_mbedtls(mbedtls_pk_setup(&key.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "pk setup");
    check_mbedtls(mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.ctx), mbedtls_ctr_drbg_random, &rng.drbg, 2048, 65537),
                  "rsa key");
  } else {
    check_mbedtls(mbedtls_pk_setup(&key.ctx, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "pk setup");
    check_mbedtls(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.ctx), mbedtls_ctr_drbg_random,
                                      &rng.drbg),
                  "ec key");
  }
}

std::string key_pem(TestKey &key) {
  std::vector<unsigned char> buf(16000);
  check_mbedtls(mbedtls_pk_write_key_pem(&key.ctx, buf.data(), buf.size()), "key pem");
  return reinterpret_cast<const char *>(buf.data());
}

std::string make_certificate(const CertTemplate &tmpl, TestRng &rng) {
  CertWriter w;
  mbedtls_x509write_cert *crt = &w.ctx;
  mbedtls_x509write_crt_set_version(crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(crt, MBEDTLS_MD_SHA256);
  // The writer only reads the subject key's public half.
  mbedtls_x509write_crt_set_subject_key(crt, const_cast<mbedtls_pk_context *>(tmpl.subject_key));
  mbedtls_x509write_crt_set_issuer_key(crt, tmpl.issuer_key);
  check_mbedtls(mbedtls_x509write_crt_set_subject_name(crt, tmpl.subject_name.c_str()), "subject name");
  check_mbedtls(mbedtls_x509write_crt_set_issuer_name(crt, tmpl.issuer_name.c_str()), "issuer name");
  const unsigned char serial[4] = {(unsigned char)(tmpl.serial >> 24), (unsigned char)(tmpl.serial >> 16),
                                   (unsigned char)(tmpl.serial >> 8), (unsigned char)tmpl.serial};
  const unsigned char *first = serial;
  while (first < serial + 3 && *first == 0) first++;  // DER integers carry no leading zero bytes
  check_mbedtls(mbedtls_x509write_crt_set_serial_raw(crt, const_cast<unsigned char *>(first),
                                                     (size_t)(serial + 4 - first)),
                "serial");
  check_mbedtls(mbedtls_x509write_crt_set_validity(crt, "20240101000000", "20991231235959"), "validity");
  check_mbedtls(mbedtls_x509write_crt_set_basic_constraints(crt, tmpl.is_ca ? 1 : 0, -1), "basic constraints");
  if (tmpl.is_ca) {
    check_mbedtls(mbedtls_x509write_crt_set_key_usage(crt, MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN |
                                                      MBEDTLS_X509_KU_DIGITAL_SIGNATURE),
                  "key usage");
  } else {
    static const unsigned char kIp[4] = {127, 0, 0, 1};
    std::vector<mbedtls_x509_san_list> san(tmpl.dns_names.size() + (tmpl.with_ip ? 1 : 0));
    for (size_t i = 0; i < san.size(); i++) {
      mbedtls_x509_san_list &e = san[i];
      e = mbedtls_x509_san_list{};
      if (i < tmpl.dns_names.size()) {
        e.node.type = MBEDTLS_X509_SAN_DNS_NAME;
        e.node.san.unstructured_name.p = const_cast<unsigned char *>(bytes(tmpl.dns_names[i]));
        e.node.san.unstructured_name.len = tmpl.dns_names[i].size();
      } else {
        e.node.type = MBEDTLS_X509_SAN_IP_ADDRESS;
        e.node.san.unstructured_name.p = const_cast<unsigned char *>(kIp);
        e.node.san.unstructured_name.len = sizeof kIp;
      }
      e.next = i + 1 < san.size() ? &san[i + 1] : nullptr;
    }
    if (!san.empty())
      check_mbedtls(mbedtls_x509write_crt_set_subject_alternative_name(crt, san.data()), "subject alternative name");
  }
  std::vector<unsigned char> buf(65536);  // room for certificates of 16 KiB of DER and more
  check_mbedtls(mbedtls_x509write_crt_pem(crt, buf.data(), buf.size(), mbedtls_ctr_drbg_random, &rng.drbg),
                "certificate pem");
  return reinterpret_cast<const char *>(buf.data());
}

// Mbed TLS does not parse a signing request with an empty subject, which
// RFC 8555 allows (the names are in subjectAltName alone; a request for
// names of more than 64 characters has no common name). Such a request is
// read with a placeholder subject, "CN=x", spliced in: the two lengths in
// front of it grow by the 12 bytes added. Other requests come back as given.
std::string with_placeholder_subject(const std::string &der) {
  // SEQUENCE (long length) { SEQUENCE (long length) { INTEGER 0, SEQUENCE {} ...
  static const unsigned char kHead[] = {0x30, 0x82, 0, 0, 0x30, 0x82, 0, 0, 0x02, 0x01, 0x00, 0x30, 0x00};
  const auto *b = reinterpret_cast<const unsigned char *>(der.data());
  if (der.size() < sizeof kHead) return der;
  for (std::size_t i = 0; i < sizeof kHead; i++)
    if (i % 4 > 1 && i < 8 ? false : b[i] != kHead[i]) return der;
  static const char kName[] = "\x30\x0c\x31\x0a\x30\x08\x06\x03\x55\x04\x03\x0c\x01x";
  std::string out = der.substr(0, 11) + std::string(kName, sizeof kName - 1) + der.substr(13);
  for (std::size_t at : {std::size_t{2}, std::size_t{6}}) {
    const unsigned len = (b[at] << 8 | b[at + 1]) + 12;
    out[at] = static_cast<char>(len >> 8);
    out[at + 1] = static_cast<char>(len & 0xff);
  }
  return out;
}

std::string issue_chain(const std::string &request_der) {
  Csr csr;
  const std::string csr_der = with_placeholder_subject(request_der);
  check_mbedtls(mbedtls_x509_csr_parse_der(&csr.ctx, bytes(csr_der), csr_der.size()), "signing request");
  char subject[1024];
  if (mbedtls_x509_dn_gets(subject, sizeof subject, &csr.ctx.subject) < 0)
    throw std::runtime_error("signing request: subject too long");
  CertTemplate tmpl{&csr.ctx.pk, nullptr, subject, Issuer::kName};
  for (const mbedtls_x509_sequence *s = &csr.ctx.subject_alt_names; s && s->buf.p; s = s->next)
    if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME))
      tmpl.dns_names.emplace_back(reinterpret_cast<const char *>(s->buf.p), s->buf.len);
  Issuer &ca = issuer();
  std::lock_guard<std::mutex> lock(ca.mutex);
  tmpl.issuer_key = &ca.key.ctx;
  tmpl.serial = ++ca.serial;
  return make_certificate(tmpl, ca.rng) + ca.cert;
}

const std::string &test_issuer_pem() { return issuer().cert; }

bool leaf_matches_key(const std::string &chain_pem, const std::string &key_pem) {
  Crt leaf;
  TestKey key;
  TestRng rng;
  // Mbed TLS takes the whole PEM text with its NUL, and reads only the first
  // certificate when given its own block.
  const size_t end = chain_pem.find("-----END CERTIFICATE-----");
  if (end == std::string::npos) return false;
  const std::string first = chain_pem.substr(0, end + 25);
  return mbedtls_x509_crt_parse(&leaf.ctx, bytes(first), first.size() + 1) == 0 &&
         mbedtls_pk_parse_key(&key.ctx, bytes(key_pem), key_pem.size() + 1, nullptr, 0,
                              mbedtls_ctr_drbg_random, &rng.drbg) == 0 &&
         mbedtls_pk_check_pair(&leaf.ctx.pk, &key.ctx, mbedtls_ctr_drbg_random, &rng.drbg) == 0;
}

}  // namespace qvtest

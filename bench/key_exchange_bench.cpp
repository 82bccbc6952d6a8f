// SPDX-License-Identifier: Apache-2.0
// CPU of the public-key operations a TLS 1.3 client makes in Mbed TLS, one
// by one, so that a handshake's cost can be read off them: for each key
// exchange group the ephemeral key share (psa_generate_key plus the export
// of its public half) and the shared secret (psa_raw_key_agreement with a
// peer's share), made through PSA as Mbed TLS's TLS 1.3 code makes them;
// and the ECDSA P-256 signature check that a full handshake with an ECDSA
// server makes twice (the certificate's signature by its CA, and
// CertificateVerify), through mbedtls_pk_verify as the handshake does.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <psa/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Group {
  const char *name;
  psa_ecc_family_t family;
  std::size_t bits;
};
const Group kGroups[] = {
    {"secp256r1", PSA_ECC_FAMILY_SECP_R1, 256},
    {"x25519", PSA_ECC_FAMILY_MONTGOMERY, 255},
    {"secp384r1", PSA_ECC_FAMILY_SECP_R1, 384},
    {"secp521r1", PSA_ECC_FAMILY_SECP_R1, 521},
};

void need(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

psa_key_attributes_t ephemeral_attributes(const Group &g) {
  psa_key_attributes_t a = PSA_KEY_ATTRIBUTES_INIT;
  psa_set_key_usage_flags(&a, PSA_KEY_USAGE_DERIVE);
  psa_set_key_algorithm(&a, PSA_ALG_ECDH);
  psa_set_key_type(&a, PSA_KEY_TYPE_ECC_KEY_PAIR(g.family));
  psa_set_key_bits(&a, g.bits);
  return a;
}

// A key share as a client sends it: a new key pair and its public half.
void BM_KeyShare(benchmark::State &state) {
  const Group &g = kGroups[state.range(0)];
  need(psa_crypto_init() == PSA_SUCCESS, "psa_crypto_init");
  const psa_key_attributes_t a = ephemeral_attributes(g);
  unsigned char pub[PSA_EXPORT_PUBLIC_KEY_MAX_SIZE];
  for (auto _ : state) {
    psa_key_id_t key = 0;
    std::size_t len = 0;
    need(psa_generate_key(&a, &key) == PSA_SUCCESS, "psa_generate_key");
    need(psa_export_public_key(key, pub, sizeof pub, &len) == PSA_SUCCESS, "psa_export_public_key");
    psa_destroy_key(key);
  }
  state.SetLabel(g.name);
}

// The shared secret of a client's key with the server's share.
void BM_SharedSecret(benchmark::State &state) {
  const Group &g = kGroups[state.range(0)];
  need(psa_crypto_init() == PSA_SUCCESS, "psa_crypto_init");
  const psa_key_attributes_t a = ephemeral_attributes(g);
  psa_key_id_t mine = 0, theirs = 0;
  unsigned char pub[PSA_EXPORT_PUBLIC_KEY_MAX_SIZE];
  std::size_t pub_len = 0;
  need(psa_generate_key(&a, &mine) == PSA_SUCCESS && psa_generate_key(&a, &theirs) == PSA_SUCCESS,
       "psa_generate_key");
  need(psa_export_public_key(theirs, pub, sizeof pub, &pub_len) == PSA_SUCCESS, "psa_export_public_key");
  unsigned char secret[PSA_RAW_KEY_AGREEMENT_OUTPUT_MAX_SIZE];
  for (auto _ : state) {
    std::size_t len = 0;
    need(psa_raw_key_agreement(PSA_ALG_ECDH, mine, pub, pub_len, secret, sizeof secret, &len) == PSA_SUCCESS,
         "psa_raw_key_agreement");
    benchmark::DoNotOptimize(secret);
  }
  psa_destroy_key(mine);
  psa_destroy_key(theirs);
  state.SetLabel(g.name);
}

// One ECDSA P-256 signature check over a SHA-256 digest.
void BM_EcdsaP256Verify(benchmark::State &state) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context pk;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&pk);
  need(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0, "drbg seed");
  need(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) == 0, "pk setup");
  need(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &drbg) == 0,
       "key generation");
  unsigned char hash[32] = {1, 2, 3};
  unsigned char sig[MBEDTLS_ECDSA_MAX_LEN];
  std::size_t sig_len = 0;
  need(mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sizeof sig, &sig_len,
                       mbedtls_ctr_drbg_random, &drbg) == 0,
       "sign");
  for (auto _ : state) need(mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sig_len) == 0, "verify");
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

// What each new connection sets up before its handshake: an entropy
// context and a CTR-DRBG seeded from it.
void BM_GeneratorSeed(benchmark::State &state) {
  static const unsigned char kPersonal[] = {'q', 'v', 'a', 'c', 'm', 'e'};
  for (auto _ : state) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    need(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonal, sizeof kPersonal) == 0,
         "drbg seed");
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
}

BENCHMARK(BM_KeyShare)->ArgName("group")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedSecret)->ArgName("group")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaP256Verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeneratorSeed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

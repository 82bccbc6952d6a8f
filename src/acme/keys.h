// SPDX-License-Identifier: Apache-2.0
// Key pairs and the process-wide random generator.
#ifndef QUIVAREL_ACME_KEYS_H_
#define QUIVAREL_ACME_KEYS_H_

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <string>
#include <string_view>

#include "base/mbedtls_owner.h"

namespace quivarel {

// A key context; reset() releases the key it holds.
using PkKey = MbedtlsOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// Seeded once per process and never released.
extern mbedtls_entropy_context g_entropy;
extern mbedtls_ctr_drbg_context g_drbg;
extern int g_drbg_inited;

extern PkKey g_acct_key;
extern PkKey g_cert_key;
extern int g_keys_inited;

// Seeds g_drbg unless already done: 0, or -1 with "drbg seed failed".
int seed_drbg();
// The random source every key, signature and request of the library takes
// (an Mbed TLS f_rng; p_rng is unused): g_drbg, reseeded from fresh entropy
// first whenever the process is not the one that seeded it, so children
// forked after acme_init never repeat their parent's or each other's bytes
// (an ECDSA nonce used twice gives the private key away).
int process_random(void *p_rng, unsigned char *out, size_t len);
// Releases what key held and fills it with a fresh P-256 key pair: 0 or -1.
int gen_ec_key(PkKey &key);
// Whether key holds an EC key pair on P-256.
bool is_p256_key(PkKey &key);

// The kinds of certificate key a new certificate can have.
enum class KeyType { kEc256, kEc384, kRsa2048, kRsa3072, kRsa4096 };

// "ec256", "ec384", "rsa2048", "rsa3072", "rsa4096"; false for anything else.
bool parse_key_type(std::string_view name, KeyType &type);
const char *key_type_name(KeyType type);
// Releases what key held and fills it with a fresh pair of that type: 0 or
// -1 with the error text set.
int gen_key(PkKey &key, KeyType type);
// The type of the pair key holds; false when it is none of the five.
bool key_type_of(const mbedtls_pk_context *key, KeyType &type);
// Parses a private key from PEM (or DER) text into key (released first)
// and checks that its public half belongs to its private half. 0, or -1
// with a message that names what, never quoting the text.
int parse_private_key(std::string_view text, const char *what, PkKey &key);
// SHA-256 of the DER public key of key: 0, or -1.
int public_key_digest(const mbedtls_pk_context *key, unsigned char (&digest)[32]);

// What the latest acme_order asked of the certificate key: its type and,
// when the host gave one, the existing key to use again (decoded PEM).
struct CertKeyChoice {
  KeyType type = KeyType::kEc256;
  std::string reuse_pem;  // empty: a new key
};
extern CertKeyChoice g_cert_key_choice;
// Back to a new P-256 key, wiping a given key's text.
void forget_cert_key_choice();

// Public keys revoked for keyCompromise in this process (SHA-256 of their
// DER), which no order may use again.
void note_compromised_key(const unsigned char (&digest)[32]);
bool is_compromised_key(const unsigned char (&digest)[32]);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_KEYS_H_

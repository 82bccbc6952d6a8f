// Key pairs and the process-wide random generator.
#ifndef QUIVAREL_ACME_KEYS_H_
#define QUIVAREL_ACME_KEYS_H_

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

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
// Releases what key held and fills it with a fresh P-256 key pair: 0 or -1.
int gen_ec_key(PkKey &key);
// Whether key holds an EC key pair on P-256.
bool is_p256_key(PkKey &key);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_KEYS_H_

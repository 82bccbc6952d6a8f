#include "acme/keys.h"

#include <mbedtls/ecp.h>

#include "quivarel-acme.h"

namespace quivarel {

mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
int g_drbg_inited;
PkKey g_acct_key;
PkKey g_cert_key;
int g_keys_inited;

int seed_drbg() {
  if (g_drbg_inited) return 0;
  static const unsigned char kPersonalisation[] = "qvacme-drbg";
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  if (mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, kPersonalisation,
                            sizeof kPersonalisation - 1) != 0) {
    // Leave nothing half set up so the next call starts clean.
    mbedtls_ctr_drbg_free(&g_drbg);
    mbedtls_entropy_free(&g_entropy);
    acme_set_error("drbg seed failed");
    return -1;
  }
  g_drbg_inited = 1;
  return 0;
}

int gen_ec_key(PkKey &key) {
  if (seed_drbg() != 0) return -1;
  key.reset();
  if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0) {
    acme_set_error("pk_setup failed");
    return -1;
  }
  if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.get()),
                          mbedtls_ctr_drbg_random, &g_drbg) != 0) {
    acme_set_error("EC keygen failed");
    return -1;
  }
  return 0;
}

bool is_p256_key(PkKey &key) {
  return mbedtls_pk_get_type(key.get()) == MBEDTLS_PK_ECKEY &&
         mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*key.get())) == MBEDTLS_ECP_DP_SECP256R1;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
#include "acme/keys.h"

#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cstring>
#include <vector>

#include "quivarel-acme.h"

namespace quivarel {

mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
int g_drbg_inited;
PkKey g_acct_key;
PkKey g_cert_key;
int g_keys_inited;

namespace {
pid_t g_drbg_seeded_by;  // the process whose entropy g_drbg holds
}  // namespace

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
  g_drbg_seeded_by = getpid();
  g_drbg_inited = 1;
  return 0;
}

int process_random(void *, unsigned char *out, size_t len) {
  if (const pid_t me = getpid(); me != g_drbg_seeded_by) {
    // The process id as additional input too, so two children never share
    // a state even if their entropy reads were alike.
    if (int rc = mbedtls_ctr_drbg_reseed(&g_drbg, reinterpret_cast<const unsigned char *>(&me), sizeof me))
      return rc;
    g_drbg_seeded_by = me;
  }
  return mbedtls_ctr_drbg_random(&g_drbg, out, len);
}

int gen_ec_key(PkKey &key) {
  if (seed_drbg() != 0) return -1;
  key.reset();
  if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0) {
    acme_set_error("pk_setup failed");
    return -1;
  }
  if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.get()),
                          process_random, nullptr) != 0) {
    acme_set_error("EC keygen failed");
    return -1;
  }
  return 0;
}

bool is_p256_key(PkKey &key) {
  return mbedtls_pk_get_type(key.get()) == MBEDTLS_PK_ECKEY &&
         mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*key.get())) == MBEDTLS_ECP_DP_SECP256R1;
}

CertKeyChoice g_cert_key_choice;

namespace {

struct KeyTypeName {
  KeyType type;
  const char *name;
};
constexpr KeyTypeName kKeyTypes[] = {{KeyType::kEc256, "ec256"},
                                     {KeyType::kEc384, "ec384"},
                                     {KeyType::kRsa2048, "rsa2048"},
                                     {KeyType::kRsa3072, "rsa3072"},
                                     {KeyType::kRsa4096, "rsa4096"}};

unsigned rsa_bits(KeyType type) {
  switch (type) {
    case KeyType::kRsa2048: return 2048;
    case KeyType::kRsa3072: return 3072;
    case KeyType::kRsa4096: return 4096;
    default: return 0;
  }
}

std::vector<std::array<unsigned char, 32>> g_compromised;

// A parsed key keeps the public point or modulus its text carries, without
// checking it against the private half. A key whose halves differ would
// sign with one key while naming another (a signing request the authority
// refuses, a revocation signed for a certificate that is not its own), so
// its public half is taken on its own and proved to belong to the private
// one: 0, or -1 with the error text set and key released.
int check_own_pair(PkKey &key, const char *what) {
  // The DER is written at the END of the buffer.
  unsigned char der[2048];
  const int len = mbedtls_pk_write_pubkey_der(key.get(), der, sizeof der);
  PkKey pub;
  int rc = len < 0 ? len : mbedtls_pk_parse_public_key(pub.get(), der + sizeof der - len, (std::size_t)len);
  if (rc == 0) rc = mbedtls_pk_check_pair(pub.get(), key.get(), process_random, nullptr);
  if (rc != 0) {
    key.reset();
    acme_set_error("%s is a corrupt key: its public half does not belong to its private half (-0x%04x)",
                   what, (unsigned)-rc);
    return -1;
  }
  return 0;
}

}  // namespace

bool parse_key_type(std::string_view name, KeyType &type) {
  for (const auto &k : kKeyTypes)
    if (name == k.name) {
      type = k.type;
      return true;
    }
  return false;
}

const char *key_type_name(KeyType type) {
  for (const auto &k : kKeyTypes)
    if (k.type == type) return k.name;
  return "?";
}

int gen_key(PkKey &key, KeyType type) {
  if (type == KeyType::kEc256) return gen_ec_key(key);
  if (seed_drbg() != 0) return -1;
  key.reset();
  const unsigned bits = rsa_bits(type);
  if (mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(bits ? MBEDTLS_PK_RSA : MBEDTLS_PK_ECKEY)) !=
      0) {
    acme_set_error("pk_setup failed");
    return -1;
  }
  int rc = bits ? mbedtls_rsa_gen_key(mbedtls_pk_rsa(*key.get()), process_random, nullptr,
                                      bits, 65537)
                : mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP384R1, mbedtls_pk_ec(*key.get()),
                                      process_random, nullptr);
  if (rc != 0) {
    acme_set_error("%s key generation failed (-0x%04x)", key_type_name(type), (unsigned)-rc);
    return -1;
  }
  return 0;
}

bool key_type_of(const mbedtls_pk_context *key, KeyType &type) {
  const mbedtls_pk_type_t t = mbedtls_pk_get_type(key);
  if (t == MBEDTLS_PK_ECKEY) {
    const mbedtls_ecp_group_id id = mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*key));
    if (id == MBEDTLS_ECP_DP_SECP256R1) type = KeyType::kEc256;
    else if (id == MBEDTLS_ECP_DP_SECP384R1) type = KeyType::kEc384;
    else return false;
    return true;
  }
  if (t != MBEDTLS_PK_RSA) return false;
  for (KeyType r : {KeyType::kRsa2048, KeyType::kRsa3072, KeyType::kRsa4096})
    if (mbedtls_pk_get_bitlen(key) == rsa_bits(r)) {
      type = r;
      return true;
    }
  return false;
}

int parse_private_key(std::string_view text, const char *what, PkKey &key) {
  if (seed_drbg() != 0) return -1;
  key.reset();
  // PEM is parsed as a NUL-terminated text whose NUL counts in the length.
  std::string bytes(text);
  std::size_t len = bytes.size();
  if (bytes.find("-----BEGIN ") != std::string::npos) len++;
  const int rc = mbedtls_pk_parse_key(key.get(), (const unsigned char *)bytes.c_str(), len, nullptr,
                                      0, process_random, nullptr);
  mbedtls_platform_zeroize(&bytes[0], bytes.size());
  if (rc != 0) {
    key.reset();
    char why[128];
    mbedtls_strerror(rc, why, sizeof why);
    acme_set_error("%s holds no usable private key: %s (-0x%04x)", what, why, (unsigned)-rc);
    return -1;
  }
  return check_own_pair(key, what);
}

int public_key_digest(const mbedtls_pk_context *key, unsigned char (&digest)[32]) {
  // The DER is written at the END of the buffer.
  unsigned char der[1024];
  const int len = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context *>(key), der, sizeof der);
  if (len < 0 || mbedtls_sha256(der + sizeof der - len, (std::size_t)len, digest, 0) != 0) return -1;
  return 0;
}

void forget_cert_key_choice() {
  std::string &pem = g_cert_key_choice.reuse_pem;
  mbedtls_platform_zeroize(&pem[0], pem.size());
  pem.clear();
  g_cert_key_choice.type = KeyType::kEc256;
}

void note_compromised_key(const unsigned char (&digest)[32]) {
  if (is_compromised_key(digest)) return;
  std::array<unsigned char, 32> d;
  std::memcpy(d.data(), digest, 32);
  g_compromised.push_back(d);
}

bool is_compromised_key(const unsigned char (&digest)[32]) {
  for (const auto &d : g_compromised)
    if (std::memcmp(d.data(), digest, 32) == 0) return true;
  return false;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
#include "storage/stored.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include "storage/files.h"
#include "mbedtls_owner.h"
#include "storage/renewal_facts.h"

namespace qvacme {
namespace {

using quivarel::MbedtlsOwner;
using Certs = MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using Key = MbedtlsOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Entropy = MbedtlsOwner<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using Drbg = MbedtlsOwner<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

}  // namespace

std::optional<CertificateFacts> read_stored_certificate(const std::string& dir, std::string& why) {
  const auto chain = read_whole(dir + "/certificate.pem", why);
  if (!chain) return std::nullopt;
  const auto key = read_whole(dir + "/private.key", why);
  if (!key) return std::nullopt;
  if (const std::string problem = pair_problem(*chain, *key); !problem.empty()) {
    why = dir + "/private.key: " + problem;
    return std::nullopt;
  }
  auto facts = read_certificate_facts(*chain, why);
  if (!facts) why = dir + "/certificate.pem: " + why;
  return facts;
}

std::string pair_problem(const std::string& chain_pem, const std::string& key_pem) {
  // Only the first certificate, the one the key is for.
  const std::string first = first_certificate_pem(chain_pem);
  Certs cert;
  const auto* pem = reinterpret_cast<const unsigned char*>(first.c_str());
  if (first.empty() || mbedtls_x509_crt_parse(cert.get(), pem, first.size() + 1) != 0)
    return "the first certificate of the chain is not readable";
  Entropy entropy;
  Drbg drbg;
  static const char kPersonal[] = "qvacme pair check";
  if (mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy.get(),
                            reinterpret_cast<const unsigned char*>(kPersonal), sizeof kPersonal - 1) != 0)
    return "no random numbers to check the key with";
  Key key;
  if (mbedtls_pk_parse_key(key.get(), reinterpret_cast<const unsigned char*>(key_pem.c_str()),
                           key_pem.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random, drbg.get()) != 0)
    return "the private key is not readable";
  if (mbedtls_pk_check_pair(&cert.get()->pk, key.get(), mbedtls_ctr_drbg_random, drbg.get()) != 0)
    return "the private key does not belong to the first certificate of the chain";
  return "";
}

std::string stored_problem(const std::string& dir, const std::string& chain_pem, const std::string& key_pem) {
  const struct {
    const char* name;
    const std::string& want;
    const char* what;
  } files[] = {{"certificate.pem", chain_pem, "certificate chain"}, {"private.key", key_pem, "private key"}};
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.name;
    std::string why;
    const std::optional<std::string> got = read_whole(path, why);
    if (!got) return why;
    if (*got != f.want) return path + " does not hold the " + f.what + " just issued";
  }
  return "";
}

std::optional<SavedPair> save_pair(const std::vector<std::string>& dirs, const std::string& stamp,
                                   const std::string& chain_pem, const std::string& key_pem,
                                   std::string& why) {
  why = "no directory to save to";
  for (const auto& dir : dirs) {
    const std::string base = dir + "/qvacme-" + stamp;
    SavedPair saved{base + "-certificate.pem", base + "-private.key"};
    why = write_new(saved.chain_path, chain_pem);
    if (!why.empty()) continue;
    why = write_new(saved.key_path, key_pem);
    if (why.empty()) return saved;
    unlink(saved.chain_path.c_str());
  }
  return std::nullopt;
}

}  // namespace qvacme

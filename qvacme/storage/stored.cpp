// SPDX-License-Identifier: Apache-2.0
#include "storage/stored.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include "storage/files.h"
#include "mbedtls_owner.h"
#include "quivarel-acme.h"
#include "storage/renewal_facts.h"

namespace qvacme {
namespace {

using quivarel::MbedtlsOwner;
using Certs = MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using Key = MbedtlsOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using Entropy = MbedtlsOwner<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using Drbg = MbedtlsOwner<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;
using Md = MbedtlsOwner<mbedtls_md_context_t, mbedtls_md_init, mbedtls_md_free>;

}  // namespace

// Reads, checks and saves a certificate chain together with its private key.
// read_stored_certificate loads both files, has pair_problem prove that they match and returns the
// facts of the chain. The caller can keep that result in proof: pair_proof turns both texts into a
// digest, and while *proof equals it the costly check is skipped. stored_problem compares the
// files on disk with the texts just issued, and save_pair writes both under stamped names in the
// first directory that takes them.
std::optional<CertificateFacts> read_stored_certificate(const std::string& dir, std::string& why, std::string* proof) {
  const auto chain = read_whole(dir + "/certificate.pem", why);
  if (!chain) return std::nullopt;
  const auto key = read_whole(dir + "/private.key", why);
  if (!key) return std::nullopt;
  // Proving the pair is a scalar multiplication; the digest of files that
  // were proved before is a few microseconds.
  const std::string digest = proof ? pair_proof(*chain, *key) : "";
  // Without proof the pair is checked on every call. An empty digest never counts as a match, so a
  // failed HMAC only costs the full check.
  if (!proof || digest.empty() || *proof != digest) {
    // Cleared before the check, so a pair that fails leaves no older digest with the caller.
    if (proof) proof->clear();
    if (const std::string problem = pair_problem(*chain, *key); !problem.empty()) {
      why = dir + "/private.key: " + problem;
      return std::nullopt;
    }
  }
  if (proof) *proof = digest;
  auto facts = read_certificate_facts(*chain, why);
  if (!facts) why = dir + "/certificate.pem: " + why;
  return facts;
}

std::string pair_problem(const std::string& chain_pem, const std::string& key_pem) {
  // Only the first certificate, the one the key is for.
  const std::string first = first_certificate_pem(chain_pem);
  Certs cert;
  const auto* pem = reinterpret_cast<const unsigned char*>(first.c_str());
  // Mbed TLS wants the terminating NUL counted in the length of PEM text, hence the + 1; c_str()
  // supplies it.
  if (first.empty() || mbedtls_x509_crt_parse(cert.get(), pem, first.size() + 1) != 0)
    return "the first certificate of the chain is not readable";
  // Declared before drbg and so destroyed after it, because the seeded generator keeps a pointer
  // to this context.
  Entropy entropy;
  Drbg drbg;
  static const char kPersonal[] = "qvacme pair check";
  if (mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy.get(),
                            reinterpret_cast<const unsigned char*>(kPersonal), sizeof kPersonal - 1) != 0)
    return "no random numbers to check the key with";
  Key key;
  // No password is passed, so an encrypted key is reported as not readable.
  if (mbedtls_pk_parse_key(key.get(), reinterpret_cast<const unsigned char*>(key_pem.c_str()),
                           key_pem.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random, drbg.get()) != 0)
    return "the private key is not readable";
  if (mbedtls_pk_check_pair(&cert.get()->pk, key.get(), mbedtls_ctr_drbg_random, drbg.get()) != 0)
    return "the private key does not belong to the first certificate of the chain";
  return "";
}

// The key file's text keys an HMAC-SHA-256 over the label and the chain, so a change to either
// file changes the result. Any failure, an empty key included, gives "", which counts as no proof.
std::string pair_proof(const std::string& chain_pem, const std::string& key_pem) {
  // The label keeps the value from meaning anything to another use of an
  // HMAC under the same key file.
  static const char kLabel[] = "qvacme key pair proof\n";
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  Md md;
  unsigned char mac[32];
  const auto* k = reinterpret_cast<const unsigned char*>(key_pem.data());
  if (!sha256 || key_pem.empty() || mbedtls_md_setup(md.get(), sha256, 1) != 0 ||
      mbedtls_md_hmac_starts(md.get(), k, key_pem.size()) != 0 ||
      mbedtls_md_hmac_update(md.get(), reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1) != 0 ||
      mbedtls_md_hmac_update(md.get(), reinterpret_cast<const unsigned char*>(chain_pem.data()), chain_pem.size()) !=
          0 ||
      mbedtls_md_hmac_finish(md.get(), mac) != 0)
    return "";
  // 32 bytes make 43 base64url characters, 44 with padding, so 45 has room for either and a
  // terminator; the string is then cut to the length acme_b64url returns.
  std::string out(45, '\0');
  out.resize(acme_b64url(mac, sizeof mac, out.data()));
  return out;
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
  // Stays as the reason when dirs is empty; otherwise why ends up with the last directory's
  // failure.
  why = "no directory to save to";
  for (const auto& dir : dirs) {
    const std::string base = dir + "/qvacme-" + stamp;
    SavedPair saved{base + "-certificate.pem", base + "-private.key"};
    why = write_new(saved.chain_path, chain_pem);
    if (!why.empty()) continue;
    why = write_new(saved.key_path, key_pem);
    if (why.empty()) return saved;
    // The chain is already on disk when the key fails, so it is removed before the next directory
    // is tried: no half pair stays behind.
    unlink(saved.chain_path.c_str());
  }
  return std::nullopt;
}

}  // namespace qvacme

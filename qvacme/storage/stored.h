// SPDX-License-Identifier: Apache-2.0
// After issuance: are the chain and its key really on disk, and do they
// belong together? If not, the pair held in memory is saved elsewhere
// rather than lost with the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/renewal_facts.h"

namespace qvacme {

// The certificate stored in dir, when it is one to renew or keep: both
// files readable, the key its own. nullopt with why otherwise.
//
// With proof, the key is proved to be the certificate's only when *proof is
// not pair_proof of the two files as read; *proof is then that value, or ""
// when they are not a pair.
std::optional<CertificateFacts> read_stored_certificate(const std::string& dir, std::string& why,
                                                        std::string* proof = nullptr);

// What a renewal record keeps to remember that key_pem was proved to be the
// key of chain_pem: an HMAC-SHA-256 of the chain keyed with the key file, in
// base64url. Changing either file changes it; it cannot be made without
// the key file, and tells nothing of the key.
std::string pair_proof(const std::string& chain_pem, const std::string& key_pem);

// Why key_pem is not the private key of the first certificate in chain_pem,
// or "" when it is.
std::string pair_problem(const std::string& chain_pem, const std::string& key_pem);

// Why dir/certificate.pem and dir/private.key do not hold exactly chain_pem
// and key_pem ("<path>: No such file or directory", "<path> holds another
// certificate", ...), or "" when they do.
std::string stored_problem(const std::string& dir, const std::string& chain_pem, const std::string& key_pem);

struct SavedPair {
  std::string chain_path;
  std::string key_path;
};

// Writes the pair as DIR/qvacme-STAMP-certificate.pem and
// DIR/qvacme-STAMP-private.key, both 0600 and never over an existing file,
// into the first of dirs that takes both. nullopt, with why set to the last
// reason, when none does.
std::optional<SavedPair> save_pair(const std::vector<std::string>& dirs, const std::string& stamp,
                                   const std::string& chain_pem, const std::string& key_pem,
                                   std::string& why);

}  // namespace qvacme

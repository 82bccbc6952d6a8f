// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_FINALIZE_H_
#define QUIVAREL_ACME_FINALIZE_H_

namespace quivarel {

// Behind acme_finalize: certificate key, signing request, issuance,
// download and the two files. Once the chain is checked the call succeeds and hands out the new pair,
// whether or not the files could take it (see finalize_info_json).
int client_finalize();

// Behind acme_finalize_info: "" unless the latest client_finalize got its
// certificate, else {"stored","certificate_file","private_key_file",
// "storage_error"} about the two files.
const char *finalize_info_json();
// Forgets what the latest client_finalize stored (acme_reset drops the pair).
void clear_finalize_info();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_FINALIZE_H_

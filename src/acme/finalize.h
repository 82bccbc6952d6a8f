#ifndef QUIVAREL_ACME_FINALIZE_H_
#define QUIVAREL_ACME_FINALIZE_H_

namespace quivarel {

// Behind acme_finalize: certificate key, signing request, issuance,
// download and the two files.
int client_finalize();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_FINALIZE_H_

// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_STATUS_H_
#define QUIVAREL_ACME_STATUS_H_

namespace quivarel {

// Builds the status document in g_json_out and returns it.
const char *build_status();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_STATUS_H_

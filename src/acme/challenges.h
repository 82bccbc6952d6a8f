// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_CHALLENGES_H_
#define QUIVAREL_ACME_CHALLENGES_H_

namespace quivarel {

// The challenge list in g_json_out; with check_dns, each record's "found"
// from a DNS lookup of its TXT name. Never fails.
const char *challenges_to_json(int check_dns);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_CHALLENGES_H_

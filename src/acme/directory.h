// SPDX-License-Identifier: Apache-2.0
// What the directory's "meta" object tells about the authority, read once
// per acme_init: its profiles, whether it requires external account
// binding, its terms, website and CAA identities, and whether it offers
// renewal information.
#ifndef QUIVAREL_ACME_DIRECTORY_H_
#define QUIVAREL_ACME_DIRECTORY_H_

#include <string_view>

#include "base/json_tokenizer.h"

namespace quivarel {

// Replaces what is known with what the directory document says. Values
// beyond the bounds of the record are left out.
void read_directory_meta(const JsonDoc<128> &dir);
void clear_directory_meta();

bool directory_requires_eab();
// 0 when the authority may be asked for profile, else -1 with a message
// naming the profiles it offers. The names are compared as the characters
// they stand for, whatever escapes either side wrote.
int check_profile(std::string_view profile);

// The first of the directory's "caaIdentities", "" when it names none.
const char *directory_first_caa();

// The issuer domain a dns-persist-01 record names before any challenge: the
// first of the directory's "issuerDomainNames", else the first CAA identity.
const char *directory_first_issuer_domain();

// The directory's "accountHashPrefix" as its raw JSON string contents; given
// says whether the member was there at all (null with given set: it was not
// a string or was too long to keep).
const char *directory_account_hash_prefix(bool *given);

// Builds the directory description into g_json_out and returns it; the empty
// text until acme_init has succeeded.
const char *directory_info();

}  // namespace quivarel

#endif  // QUIVAREL_ACME_DIRECTORY_H_

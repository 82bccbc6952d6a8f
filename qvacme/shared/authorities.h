// SPDX-License-Identifier: Apache-2.0
// The public ACME authorities that --server knows by name, and which of
// their directories are staging ones (certificates for tests, chained to
// roots that nobody trusts).
#pragma once

#include <string>

namespace qvacme {

struct Authority {
  const char* name;     // what --server takes
  const char* url;      // its directory
  const char* staging;  // the name of its staging counterpart, nullptr when none
  bool is_staging;      // this one is a staging directory
};

// The known authorities, in the order --help lists them; ends with a
// null name.
const Authority* known_authorities();

// "letsencrypt, letsencrypt-staging, ..."
std::string authority_names();

// The directory URL that --server VALUE (a name or an https:// URL) and
// --staging stand for: a name becomes its directory, --staging turns a
// production directory into its staging counterpart. "" with why otherwise.
std::string directory_for(const std::string& value, bool staging, std::string& why);

// True when url is the directory of a known staging authority.
bool is_staging_directory(const std::string& url);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// The shell completions of qvacme, from the table of commands and their
// option tables: the commands, their verbs and options, and the values an
// option takes (DNS providers, authorities, the words of --key-type,
// --reason and the like, files, directories, and the storage directories
// below /var/lib/qvacme).
#pragma once

#include <string>
#include <vector>

namespace qvacme {

struct CompletionFacts {
  std::vector<std::string> providers;    // what --dns takes
  std::vector<std::string> authorities;  // the names --server takes
  std::string storage_root = "/var/lib/qvacme";
};

// The completion of shell ("bash", "zsh" or "fish"), or "" with why.
std::string completion(const std::string& shell, const CompletionFacts& facts, std::string& why);

}  // namespace qvacme

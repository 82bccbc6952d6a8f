// SPDX-License-Identifier: Apache-2.0
// A storage directory as a fleet shares it: the files of one certificate
// kept in a Store under certs/NAME/, and the local directory each host keeps
// as its working copy. Which files travel, how a tree is read at once, and
// which of two pairs is the newer, so no certificate is thrown away.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/store.h"

namespace qvacme {

constexpr char kCertificateFile[] = "certificate.pem";
constexpr char kPrivateKeyFile[] = "private.key";

// The files of a storage directory that the store carries, in the order a
// directory is written from the store: the key before its certificate, so a
// crash between them leaves the old certificate, which the next run replaces.
const std::vector<std::string>& carried_files();

// "certs/NAME/FILE".
std::string certificate_key(const std::string& name, const std::string& file);

// The name of the certificate kept at key ("certs/a/b/qvacme.json" -> "a/b"),
// or "" when key is not one of carried_files under certs/.
std::string certificate_of_key(const std::string& key);

// Every certificate the store holds (those with a qvacme.json), sorted.
bool stored_certificates(Store& store, std::vector<std::string>& names, std::string& why);

// The files of one certificate as one read of the store saw them.
struct TreeSnapshot {
  std::map<std::string, StoredValue> files;  // by file name
  const StoredValue* find(const std::string& file) const;
  // The revision of the pair as stored (that of its certificate), 0 for none.
  int64_t pair_revision() const;
};
bool read_tree(Store& store, const std::string& name, TreeSnapshot& tree, std::string& why);

// The files of carried_files that dir holds, read as they are ("" entries
// are left out). why is set for a file that is there but cannot be read.
std::map<std::string, std::string> local_files(const std::string& dir, std::string& why);

enum class PairOrder { kSame, kLocalNewer, kStoreNewer };

// Which of two certificate chains holds the newer certificate: the later
// notBefore, then the later notAfter; a chain that cannot be read loses, an
// empty one too; two equal texts are kSame. The store wins a tie of two
// different certificates, so every host ends with the same one.
PairOrder newer_pair(const std::string& local_chain, const std::string& stored_chain);

// The changes that make the store hold files (name -> text) for name,
// leaving out those tree already holds as they are.
std::vector<StoreChange> changes_for(const std::string& name, const std::map<std::string, std::string>& files,
                                     const TreeSnapshot& tree);

// Writes the files of tree that differ from dir's into dir (each replaced
// whole, mode 0600), in the order of carried_files; only those of only
// when given. A pair is written only when its key belongs to its
// certificate. "" or the reason; lost_lock set when the file system said
// the record lock is gone (EIO, ENOLCK).
std::string write_tree(const TreeSnapshot& tree, const std::string& dir, const std::vector<std::string>* only,
                       bool& lost_lock);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
#include "storage/shared_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/events_log.h"
#include "storage/files.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "storage/stored.h"

namespace qvacme {
namespace {

// Keeps one certificate's files in step between a local directory and a Store. read_tree takes the
// stored files as a snapshot and local_files reads the directory; newer_pair says which chain is
// later, changes_for turns local files into puts, and write_tree copies a snapshot to disk.
// carried_files is the list they share: it decides which keys count, which files are read and in
// what order both directions go. Nothing here takes a lock or writes to the store, so the caller
// hands the changes to Store::write itself.
constexpr char kCertsPrefix[] = "certs/";

}  // namespace

const std::vector<std::string>& carried_files() {
  static const std::vector<std::string> files = {kSettingsFile, "account.key", kPrivateKeyFile, kCertificateFile,
                                                 "renewal.json", kEventsFile};
  return files;
}

std::string certificate_key(const std::string& name, const std::string& file) {
  return kCertsPrefix + name + "/" + file;
}

std::string certificate_of_key(const std::string& key) {
  if (key.rfind(kCertsPrefix, 0) != 0) return "";
  const size_t slash = key.rfind('/');
  // sizeof counts the terminating NUL, so it is 7 and the last slash must leave a name of at least
  // one character: certs/qvacme.json (slash at 5) and certs//qvacme.json (slash at 6) both give
  // "".
  if (slash == std::string::npos || slash < sizeof kCertsPrefix) return "";
  const std::string file = key.substr(slash + 1);
  const auto& files = carried_files();
  if (std::find(files.begin(), files.end(), file) == files.end()) return "";
  return key.substr(sizeof kCertsPrefix - 1, slash - (sizeof kCertsPrefix - 1));
}

bool stored_certificates(Store& store, std::vector<std::string>& names, std::string& why) {
  std::vector<StoreEntry> entries;
  if (!store.list(kCertsPrefix, false, entries, why)) return false;
  names.clear();
  for (const auto& e : entries) {
    const std::string name = certificate_of_key(e.key);
    if (!name.empty() && e.key == certificate_key(name, kSettingsFile)) names.push_back(name);
  }
  // Key order is not name order: certs/a-b/ sorts before certs/a/ since '-' precedes '/', yet a
  // sorts before a-b.
  std::sort(names.begin(), names.end());
  return true;
}

const StoredValue* TreeSnapshot::find(const std::string& file) const {
  const auto it = files.find(file);
  return it == files.end() ? nullptr : &it->second;
}

// An absent certificate gives 0, which in a StoreExpect means that the key must still be absent.
int64_t TreeSnapshot::pair_revision() const {
  const StoredValue* chain = find(kCertificateFile);
  return chain ? chain->mod_revision : 0;
}

bool read_tree(Store& store, const std::string& name, TreeSnapshot& tree, std::string& why) {
  // One list is one read at one revision of the store: the pair in it is
  // one written together.
  std::vector<StoreEntry> entries;
  if (!store.list(kCertsPrefix + name + "/", true, entries, why)) return false;
  tree.files.clear();
  // The prefix certs/a/ also matches the files of a certificate named a/b, so each key's own name
  // is compared.
  for (auto& e : entries)
    if (certificate_of_key(e.key) == name) tree.files[e.key.substr(e.key.rfind('/') + 1)] = std::move(e.stored);
  return true;
}

std::map<std::string, std::string> local_files(const std::string& dir, std::string& why) {
  std::map<std::string, std::string> files;
  for (const auto& file : carried_files()) {
    const std::string path = dir + "/" + file;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    std::string problem;
    // Reading goes on after a problem, so the map may be partial while why is set; only the first
    // problem is kept, and only if why came in empty.
    if (auto text = read_trusted(path, problem, 4 << 20))
      files[file] = std::move(*text);
    else if (why.empty())
      why = problem;
  }
  return files;
}

PairOrder newer_pair(const std::string& local_chain, const std::string& stored_chain) {
  if (local_chain == stored_chain) return PairOrder::kSame;
  std::string why;
  const auto local = local_chain.empty() ? std::nullopt : read_certificate_facts(local_chain, why);
  const auto stored = stored_chain.empty() ? std::nullopt : read_certificate_facts(stored_chain, why);
  if (!local) return PairOrder::kStoreNewer;
  if (!stored) return PairOrder::kLocalNewer;
  if (local->not_before != stored->not_before)
    return local->not_before > stored->not_before ? PairOrder::kLocalNewer : PairOrder::kStoreNewer;
  if (local->not_after != stored->not_after)
    return local->not_after > stored->not_after ? PairOrder::kLocalNewer : PairOrder::kStoreNewer;
  return PairOrder::kStoreNewer;
}

std::vector<StoreChange> changes_for(const std::string& name, const std::map<std::string, std::string>& files,
                                     const TreeSnapshot& tree) {
  std::vector<StoreChange> changes;
  for (const auto& file : carried_files()) {
    const auto it = files.find(file);
    // A file missing locally makes no change, never a delete: the store keeps its copy.
    if (it == files.end()) continue;
    const StoredValue* stored = tree.find(file);
    if (stored && stored->value == it->second) continue;
    changes.push_back(StoreChange::put(certificate_key(name, file), it->second));
  }
  return changes;
}

std::string write_tree(const TreeSnapshot& tree, const std::string& dir, const std::vector<std::string>* only,
                       bool& lost_lock) {
  lost_lock = false;
  const StoredValue* chain = tree.find(kCertificateFile);
  const StoredValue* key = tree.find(kPrivateKeyFile);
  const auto wanted = [&](const std::string& file) {
    return !only || std::find(only->begin(), only->end(), file) != only->end();
  };
  // Half a pair is never written.
  if (wanted(kCertificateFile) != wanted(kPrivateKeyFile) || (chain != nullptr) != (key != nullptr))
    return "the store holds half a pair";
  // Checked before the first replace_file, so a mismatch leaves dir untouched.
  if (chain && wanted(kCertificateFile))
    if (const std::string why = pair_problem(chain->value, key->value); !why.empty())
      return "the store's pair does not match: " + why;
  std::string problem;
  // A file that could not be read is missing from local, so it counts as different and is
  // replaced.
  const auto local = local_files(dir, problem);
  for (const auto& file : carried_files()) {
    const StoredValue* stored = tree.find(file);
    if (!stored || !wanted(file)) continue;
    const auto it = local.find(file);
    if (it != local.end() && it->second == stored->value) continue;
    // The first failure ends the loop; files already replaced stay, and a repeated call skips them
    // as equal.
    if (std::string why = replace_file(dir + "/" + file, stored->value); !why.empty()) {
      lost_lock = says_lost_lock(why);
      return why;
    }
  }
  return "";
}

}  // namespace qvacme

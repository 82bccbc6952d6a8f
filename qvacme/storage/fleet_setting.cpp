// SPDX-License-Identifier: Apache-2.0
#include "storage/fleet_setting.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {

bool with_remembered_store(const std::string& path, StoreOptions& options, std::string& why) {
  if (options.url || options.none) return true;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  // The file and every directory above it, then the file as opened.
  if (std::string problem = untrusted_path(path, PathUse::kFile); !problem.empty()) return why = problem, false;
  const auto text = read_trusted(path, why, 1 << 16);
  if (!text) return false;
  StoreOptions read;
  if (!read_store_setting(*text, path, read, why)) return false;
  // The command line's files win over the remembered ones.
  options.url = read.url;
  if (!options.credentials) options.credentials = read.credentials;
  if (!options.fleet_key) options.fleet_key = read.fleet_key;
  return true;
}

bool read_store_setting(const std::string& text, const std::string& path, StoreOptions& read, std::string& why) {
  read = StoreOptions{};
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    std::optional<std::string>* into = name == "store"               ? &read.url
                                       : name == "store-credentials" ? &read.credentials
                                       : name == "fleet-key"         ? &read.fleet_key
                                                                     : nullptr;
    const std::string where = path + ": line " + std::to_string(number) + ": ";
    if (!into)
      return why = where + "unknown name \"" + printable(name) + "\" (store, store-credentials, fleet-key)", false;
    if (value.empty()) return why = where + name + " wants a value", false;
    *into = value;
  }
  if (!read.url) return why = path + ": no store=URL line", false;
  if (!is_store_url(*read.url))
    return why = path + ": store=" + printable(*read.url) + " is not an etcd:// URL", false;
  return true;
}

std::string remembered_store_text(const StoreOptions& options) {
  std::string text;
  if (options.url) text += "store=" + *options.url + "\n";
  if (options.credentials) text += "store-credentials=" + *options.credentials + "\n";
  if (options.fleet_key) text += "fleet-key=" + *options.fleet_key + "\n";
  return text;
}

}  // namespace qvacme

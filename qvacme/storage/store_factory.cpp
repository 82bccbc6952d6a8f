// SPDX-License-Identifier: Apache-2.0
#include "storage/store_factory.h"

#include <unistd.h>

#include <climits>

#include "storage/etcd_store.h"
#include "storage/sealed.h"

namespace qvacme {

// Builds the store in layers: the URL and the fleet key are checked first, then an etcd store is
// opened, and a sealing store under the fleet key takes it over and is what the caller gets. Each
// failure returns null with why naming the option concerned.
std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& why) {
  const std::string url = options.url.value_or("");
  EtcdOptions etcd;
  if (!parse_etcd_url(url, etcd.url, why)) return why = "--store " + why, nullptr;
  // Keys reach a shared store only sealed: no fleet key, no store.
  if (!options.fleet_key)
    return why = "--store " + url + ": no --fleet-key FILE (nor fleet-key= remembered): the private keys are "
                 "sealed under it before they reach the store",
           nullptr;
  const auto fleet = FleetKey::read(*options.fleet_key, why);
  if (!fleet) return why = "--fleet-key " + why, nullptr;
  etcd.credentials_file = options.credentials;
  // Zero-filled and one byte longer than gethostname is told, so host stays terminated even when a
  // long name is cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  etcd.holder = std::string(host) + " pid " + std::to_string(getpid());
  auto store = open_etcd_store(etcd, why);
  if (!store) return why = "--store " + url + ": " + why, nullptr;
  return sealing_store(std::move(store), *fleet);
}

}  // namespace qvacme

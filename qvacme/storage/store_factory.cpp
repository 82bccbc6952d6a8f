// SPDX-License-Identifier: Apache-2.0
#include "storage/store_factory.h"

#include <unistd.h>

#include <climits>

#include "storage/etcd_store.h"

namespace qvacme {

std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& why) {
  const std::string url = options.url.value_or("");
  EtcdOptions etcd;
  if (!parse_etcd_url(url, etcd.url, why)) return why = "--store " + why, nullptr;
  etcd.credentials_file = options.credentials;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  etcd.holder = std::string(host) + " pid " + std::to_string(getpid());
  auto store = open_etcd_store(etcd, why);
  if (!store) why = "--store " + url + ": " + why;
  return store;
}

}  // namespace qvacme

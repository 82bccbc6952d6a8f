// SPDX-License-Identifier: Apache-2.0
#include "storage/store_factory.h"

namespace qvacme {

std::unique_ptr<Store> open_store(const StoreOptions& options, std::string& why) {
  why = "--store " + options.url.value_or("") + ": no etcd back-end in this build";
  return nullptr;
}

}  // namespace qvacme

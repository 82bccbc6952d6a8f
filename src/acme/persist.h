// SPDX-License-Identifier: Apache-2.0
#ifndef QUIVAREL_ACME_PERSIST_H_
#define QUIVAREL_ACME_PERSIST_H_

namespace quivarel {

// Behind acme_persist_records: the dns-persist-01 records of the names,
// before any order, into g_json_out; null with the error text set on failure.
const char *persist_records_json(const char *domains_json);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_PERSIST_H_

// SPDX-License-Identifier: Apache-2.0
#include "acme/status.h"

#include <cstring>

#include "acme/client.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace quivarel {

const char *build_status() {
  JsonWriter w(g_json_out);
  w.raw("{\"state\":").str(g.state).raw(",\"order_status\":").str(g.order_status);
  w.raw(",\"domains\":[");
  for (int i = 0; i < g.domain_count && i < kMaxDomains; i++) {
    if (i) w.raw(",");
    w.str(g.domains[i]);
  }
  // The error text often quotes the authority's JSON: escape it fully.
  w.raw("],\"error\":").str_escaped(g_err).raw("}");
  w.whole("status document");
  return g_json_out;
}

}  // namespace quivarel

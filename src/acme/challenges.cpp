// SPDX-License-Identifier: Apache-2.0
#include "acme/challenges.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "acme/client.h"
#include "base/json_writer.h"
#include "dns/txt_query.h"

namespace quivarel {
namespace {

// Whether one of the TXT texts at the record's name equals its value. Every
// text of the answer counts: stale values of earlier runs may come first.
bool record_visible(const acme_authz &a) {
  if (!a.txt_value[0]) return false;
  bool found = false;
  dns_txt_each(a.txt_name, [&](std::string_view text) {
    found = std::strcmp(text.data(), a.txt_value) == 0;  // as C strings, like a slot
    return !found;
  });
  return found;
}

}  // namespace

const char *challenges_to_json(int check_dns) {
  JsonWriter w(g_json_out);
  w.raw("[");
  for (int i = 0; i < g.authz_count && i < kMaxAuthz; i++) {
    const acme_authz &a = g.authz[i];
    const bool found = check_dns && record_visible(a);
    if (i) w.raw(",");
    char domain[2 + sizeof a.domain];
    std::snprintf(domain, sizeof domain, "%s%s", a.wildcard ? "*." : "", a.domain);
    w.raw("{\"domain\":").str(domain);
    w.raw(",\"txt_name\":").str(a.txt_name);
    w.raw(",\"txt_value\":").str(a.txt_value);
    w.raw(",\"status\":").str(a.status);
    if (check_dns) w.raw(found ? ",\"found\":1" : ",\"found\":0");
    w.raw("}");
  }
  w.raw("]");
  w.whole("challenge list");
  return g_json_out;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// DNS TXT lookup over UDP, one query and one reply per resolver.
#ifndef QUIVAREL_DNS_TXT_QUERY_H_
#define QUIVAREL_DNS_TXT_QUERY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dns/dns_message.h"

namespace quivarel {

constexpr int kTxtSlotSize = 256;

// Behind acme_dns_txt_query: texts stored (0..max_slots), or -1 when no
// resolver gave a usable reply. Sets no error text.
int dns_txt_query(const char *name, char *slots, int max_slots);

// The same lookup handing every TXT text of the answer to visit, however
// many there are: the number handed over, or -1 as above.
int dns_txt_each(const char *name, const TxtVisitor &visit);

// One exchange with the resolver at "a.b.c.d" or an IPv6 address (without
// brackets) on the given port.
int txt_query_one(const char *resolver_ip, uint16_t port, const char *name, char *slots,
                  int max_slots);

// Resolvers tried in order, the next only when the previous gave -1. Each
// entry is "a.b.c.d", "a.b.c.d:port", an IPv6 address alone, "[IPv6]" or
// "[IPv6]:port". Returns 0, or -1 with the error text
// set (message begins with "dns_resolvers" and names the entry).
int set_resolvers(const std::vector<std::string> &entries);
void use_builtin_resolvers();
// The resolvers in use, each as "a.b.c.d:port" or "[IPv6]:port".
std::vector<std::string> resolver_list();

// How long one exchange waits for its reply; a cancel (base/cancel.h) ends
// the wait within a fraction of a second, and the exchange gives -1.
constexpr int kDefaultDnsTimeoutMs = 3000;
void set_dns_timeout_ms(int ms);  // tests lower it; values below 1 mean 1

}  // namespace quivarel

#endif  // QUIVAREL_DNS_TXT_QUERY_H_

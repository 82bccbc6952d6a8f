// SPDX-License-Identifier: Apache-2.0
// qvacme's reading of DNS replies for the propagation check: any input is
// read from a block of exactly its size, and whatever is accepted holds
// names in the promised form and addresses that read back.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dns/dns_reply.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Lower case, no empty label, no dot at either end (the root is "").
void check_name(const std::string& name) {
  check(name.empty() || (name.front() != '.' && name.back() != '.'));
  check(name.find("..") == std::string::npos);
  for (char c : name) check(!(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) > 0x20);
  check(qvacme::dns_name_within(name, qvacme::dns_parent(name)));
}

void check_record(const qvacme::DnsRecord& r) {
  check_name(r.name);
  if (r.type == qvacme::kDnsNs || r.type == qvacme::kDnsCname || r.type == qvacme::kDnsSoa) check_name(r.data);
  if (r.type == qvacme::kDnsA || r.type == qvacme::kDnsAaaa) {
    unsigned char back[16];
    check(inet_pton(r.type == qvacme::kDnsA ? AF_INET : AF_INET6, r.data.c_str(), back) == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  qvacme::DnsReply reply;
  std::string error;
  if (!qvacme::parse_dns_reply(exact.get(), size, reply, error)) {
    check(!error.empty());
    return 0;
  }
  check(size >= 12 && reply.rcode >= 0 && reply.rcode <= 15);
  for (const auto* section : {&reply.answers, &reply.authority, &reply.additional})
    for (const auto& r : *section) check_record(r);
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// DNS questions sent through c-ares: many at once, each to the servers it
// names, every one under a time limit and retried when no answer comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dns/dns_reply.h"

namespace qvacme {

struct DnsServer {
  std::string ip;  // IPv4 or IPv6 address as text
  uint16_t port = 53;
};

// "192.0.2.1:53", "[2001:db8::1]:53".
std::string to_string(const DnsServer& server);

// Reads "IPv4[:PORT]", "[IPv6][:PORT]" or an IPv6 address alone, as
// --resolver takes it; false when it is not one.
bool parse_dns_server(const std::string& text, DnsServer& out);

// The version of the c-ares library in use, "1.27.0".
std::string cares_version();

// True when this host has a route to the server (a UDP connect, which sends
// nothing): an IPv6 address on a host without IPv6 is not worth asking.
bool dns_server_routable(const DnsServer& server);

struct DnsQuestion {
  std::vector<DnsServer> servers;  // empty: the system's resolvers
  bool recursion = true;           // false: ask for the server's own data only
  std::string name;                // normalized form ("" is the root)
  uint16_t type = kDnsTxt;
};

struct DnsOutcome {
  enum class Status { kAnswer, kNoAnswer, kRefused, kFailed, kStopped };
  Status status = Status::kFailed;
  // Why, when there is no answer: "no answer after 3 tries", "connection
  // refused after 3 tries", a resolver's "server failure" (also "refused",
  // "not implemented"), "cannot open a socket: Too many open files after 3
  // tries" and the like.
  std::string error;
  DnsReply reply;     // with kAnswer
};

class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // One outcome per question, in the same order.
  virtual std::vector<DnsOutcome> exchange(const std::vector<DnsQuestion>& questions) = 0;
};

struct DnsLimits {
  std::chrono::milliseconds try_timeout{1500};  // for one try of one question
  int tries = 3;                                // tries before giving up
};

// The questions go out together and are read as their answers come, so a
// silent server costs its tries' time once, not once per question.
class CaresTransport : public DnsTransport {
 public:
  // stopped is asked at least every 100 ms while waiting; when it says
  // true, the questions still open end as kStopped.
  CaresTransport(DnsLimits limits, std::function<bool()> stopped);
  std::vector<DnsOutcome> exchange(const std::vector<DnsQuestion>& questions) override;

 private:
  DnsLimits limits_;
  std::function<bool()> stopped_;
};

}  // namespace qvacme

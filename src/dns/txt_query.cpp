// SPDX-License-Identifier: Apache-2.0
#include "dns/txt_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/cancel.h"
#include "base/decimal.h"
#include "base/error.h"
#include "dns/dns_message.h"

namespace quivarel {
namespace {

constexpr int kMaxResolvers = 4;
constexpr uint16_t kDnsPort = 53;

struct Resolver {
  char ip[INET6_ADDRSTRLEN];  // dotted IPv4 or IPv6 text, without brackets
  uint16_t port;
};

// Two public recursive resolvers of different operators.
constexpr Resolver kBuiltinResolvers[] = {{"1.1.1.1", kDnsPort}, {"8.8.8.8", kDnsPort}};

Resolver g_resolvers[kMaxResolvers] = {kBuiltinResolvers[0], kBuiltinResolvers[1]};
int g_resolver_count = 2;
int g_dns_timeout_ms = kDefaultDnsTimeoutMs;

// Closes the socket on every way out of an exchange.
class UdpSocket {
 public:
  explicit UdpSocket(int family) : fd_(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() { close_now(); }
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits until fd is readable, for at most ms, in slices so that a cancel
// ends the wait within one. False when it timed out, was cancelled or failed.
bool wait_readable(int fd, int ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cancel_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left < kCancelCheckMs ? left : kCancelCheckMs));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The identifier must not be guessable by whoever might forge a reply, so it
// comes from the kernel's generator.
bool random_id(uint16_t *id) {
  for (;;) {
    ssize_t n = getrandom(id, sizeof *id, 0);
    if (n == static_cast<ssize_t>(sizeof *id)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Decimal number without sign or leading zeros, at most max.
bool parse_decimal(const char *s, std::size_t n, unsigned max, unsigned *out) {
  uint64_t v = 0;
  if ((n > 1 && s[0] == '0') || !read_decimal(std::string_view(s, n), max, &v)) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// "a.b.c.d" or "a.b.c.d:port", nothing else.
// "[IPv6]" or "[IPv6]:port", or an IPv6 address alone; no zone index.
bool parse_ipv6_resolver(const std::string &entry, Resolver *out) {
  std::string ip = entry;
  unsigned port = kDnsPort;
  if (!entry.empty() && entry[0] == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    ip = entry.substr(1, close - 1);
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':' ||
          !parse_decimal(entry.c_str() + close + 2, entry.size() - close - 2, 65535, &port) || port == 0)
        return false;
    }
  }
  in6_addr addr{};
  if (ip.size() >= sizeof out->ip || inet_pton(AF_INET6, ip.c_str(), &addr) != 1) return false;
  std::memcpy(out->ip, ip.c_str(), ip.size() + 1);
  out->port = static_cast<uint16_t>(port);
  return true;
}

bool parse_resolver(const std::string &entry, Resolver *out) {
  const char *s = entry.c_str();
  if (std::strlen(s) != entry.size()) return false;  // embedded NUL
  if (entry.find(':') != entry.rfind(':') || (!entry.empty() && entry[0] == '['))
    return parse_ipv6_resolver(entry, out);
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    std::size_t end = pos;
    while (end < entry.size() && entry[end] >= '0' && entry[end] <= '9') ++end;
    unsigned v = 0;
    if (!parse_decimal(s + pos, end - pos, 255, &v)) return false;
    pos = end;
    if (octet < 3) {
      if (pos >= entry.size() || entry[pos] != '.') return false;
      ++pos;
    }
  }
  std::size_t ip_len = pos;
  unsigned port = kDnsPort;
  if (pos < entry.size()) {
    if (entry[pos] != ':') return false;
    if (!parse_decimal(s + pos + 1, entry.size() - pos - 1, 65535, &port) || port == 0)
      return false;
  }
  std::memcpy(out->ip, s, ip_len);
  out->ip[ip_len] = '\0';
  out->port = static_cast<uint16_t>(port);
  return true;
}

// One exchange; avoid_id >= 0 names an identifier this exchange must not
// reuse, so a retry never repeats the previous one.
int query_resolver(const char *resolver_ip, uint16_t port, const char *name,
                   const TxtVisitor &visit, int avoid_id, uint16_t *used_id) {
  if (!resolver_ip || !name) return -1;
  uint16_t id = 0;
  do {
    if (!random_id(&id)) return -1;
  } while (static_cast<int>(id) == avoid_id);
  if (used_id) *used_id = id;

  uint8_t query[kDnsQueryBufferSize];
  int query_len = build_txt_query(name, id, query, sizeof query);
  if (query_len < 0) return -1;

  // IPv4 or IPv6, told by the text.
  sockaddr_storage to_storage{};
  socklen_t to_len = 0;
  auto *to4 = reinterpret_cast<sockaddr_in *>(&to_storage);
  auto *to6 = reinterpret_cast<sockaddr_in6 *>(&to_storage);
  if (inet_pton(AF_INET, resolver_ip, &to4->sin_addr) == 1) {
    to4->sin_family = AF_INET;
    to4->sin_port = htons(port);
    to_len = sizeof *to4;
  } else if (inet_pton(AF_INET6, resolver_ip, &to6->sin6_addr) == 1) {
    to6->sin6_family = AF_INET6;
    to6->sin6_port = htons(port);
    to_len = sizeof *to6;
  } else {
    return -1;
  }

  UdpSocket sock(to_storage.ss_family);
  if (sock.fd() < 0) return -1;

  ssize_t sent = sendto(sock.fd(), query, static_cast<std::size_t>(query_len), 0,
                        reinterpret_cast<const sockaddr *>(&to_storage), to_len);
  if (sent != query_len) return -1;

  uint8_t reply[kDnsReplyBufferSize];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  if (!wait_readable(sock.fd(), g_dns_timeout_ms)) return -1;
  ssize_t got = recvfrom(sock.fd(), reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                         &from_len);
  sock.close_now();
  if (got <= 11) return -1;
  // Only the resolver itself may answer; anything else is as good as forged.
  if (from_len < to_len || from.ss_family != to_storage.ss_family) return -1;
  if (from.ss_family == AF_INET) {
    const auto *f = reinterpret_cast<const sockaddr_in *>(&from);
    if (f->sin_addr.s_addr != to4->sin_addr.s_addr || f->sin_port != to4->sin_port) return -1;
  } else {
    const auto *f = reinterpret_cast<const sockaddr_in6 *>(&from);
    if (std::memcmp(&f->sin6_addr, &to6->sin6_addr, sizeof f->sin6_addr) != 0 || f->sin6_port != to6->sin6_port)
      return -1;
  }
  return read_txt_reply(reply, static_cast<std::size_t>(got), id, visit);
}

}  // namespace

int txt_query_one(const char *resolver_ip, uint16_t port, const char *name, char *slots,
                  int max_slots) {
  if (max_slots > 0 && !slots) return -1;
  TxtSlots out(slots, max_slots);
  return out.result(query_resolver(resolver_ip, port, name, out.visitor(), -1, nullptr));
}

int dns_txt_each(const char *name, const TxtVisitor &visit) {
  int avoid_id = -1;
  for (int k = 0; k < g_resolver_count; ++k) {
    uint16_t id = 0;
    // A refused reply is refused before any text reaches visit.
    int n = query_resolver(g_resolvers[k].ip, g_resolvers[k].port, name, visit, avoid_id, &id);
    // Any answer, an empty one included, is final.
    if (n >= 0) return n;
    avoid_id = id;
  }
  return -1;
}

int dns_txt_query(const char *name, char *slots, int max_slots) {
  if (max_slots > 0 && !slots) return -1;
  TxtSlots out(slots, max_slots);
  return out.result(dns_txt_each(name, out.visitor()));
}

int set_resolvers(const std::vector<std::string> &entries) {
  if (entries.empty()) {
    acme_set_error("dns_resolvers: expected 1 to %d entries, got none", kMaxResolvers);
    return -1;
  }
  if (entries.size() > static_cast<std::size_t>(kMaxResolvers)) {
    acme_set_error("dns_resolvers: at most %d entries, \"%.200s\" is one too many",
                   kMaxResolvers, entries[kMaxResolvers].c_str());
    return -1;
  }
  Resolver parsed[kMaxResolvers];
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!parse_resolver(entries[k], &parsed[k])) {
      acme_set_error("dns_resolvers: \"%.200s\" is not an IPv4 address a.b.c.d or an IPv6 "
                     "address [x:y::z], with an optional :port",
                     entries[k].c_str());
      return -1;
    }
  }
  for (std::size_t k = 0; k < entries.size(); ++k) g_resolvers[k] = parsed[k];
  g_resolver_count = static_cast<int>(entries.size());
  return 0;
}

void use_builtin_resolvers() {
  g_resolver_count = 0;
  for (const Resolver &r : kBuiltinResolvers) g_resolvers[g_resolver_count++] = r;
}

std::vector<std::string> resolver_list() {
  std::vector<std::string> out;
  for (int k = 0; k < g_resolver_count; ++k) {
    const std::string ip = g_resolvers[k].ip;
    out.push_back((ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                  std::to_string(g_resolvers[k].port));
  }
  return out;
}

void set_dns_timeout_ms(int ms) { g_dns_timeout_ms = ms > 0 ? ms : 1; }

}  // namespace quivarel

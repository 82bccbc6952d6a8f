// SPDX-License-Identifier: Apache-2.0
#include "dns/dns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

// Newer c-ares marks the callback interface deprecated in favour of its
// record objects; this one is what every supported version has.
#define CARES_NO_DEPRECATED
#include <ares.h>

namespace qvacme {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopCheck = std::chrono::milliseconds(100);

bool cares_ready() {
  static const bool ok = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ok;
}

// One try of one question, on a channel of its own: its own servers, and no
// answer remembered from an earlier round.
struct Attempt {
  size_t index = 0;
  int tries = 0;  // tries started, this one included
  ares_channel channel = nullptr;
  Clock::time_point deadline;
  bool done = false;  // the callback ran
  int status = ARES_SUCCESS;
  std::vector<uint8_t> reply;
  // What this try's sockets saw (see kSocketFunctions).
  int rcode = -1;              // of the latest reply read, -1 before one
  int sys_errno = 0;           // of the latest socket call that failed
  const char* sys_call = "";   // which one: "cannot open a socket" and so on

  Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() { close(); }
  void close() {
    // ares_destroy runs the callback of an open query, which then only
    // records ARES_EDESTRUCTION.
    if (channel) ares_destroy(channel);
    channel = nullptr;
  }
};

void on_reply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* a = static_cast<Attempt*>(arg);
  if (a->done) return;
  a->done = true;
  a->status = status;
  // A reply comes with abuf whatever its response code; it is read and
  // judged by the caller, not by c-ares' status.
  if (abuf && alen > 0) a->reply.assign(abuf, abuf + alen);
}

// c-ares' socket calls go through these. It sums up a try that no server
// could answer as "connection refused", whatever ended it: a resolver's
// SERVFAIL, REFUSED or NOTIMP, which it passes over for the next server,
// or a call that failed, running out of descriptors included. These record
// the reply's response code and the call's errno, so the outcome can name
// them. errno is left as the call set it, for c-ares to read.
void note_failure(void* user, const char* call) {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR) return;
  auto* a = static_cast<Attempt*>(user);
  a->sys_errno = e;
  a->sys_call = call;
}

// c-ares leaves non-blocking mode and close-on-exec to whoever makes its sockets.
ares_socket_t open_socket(int family, int type, int protocol, void* user) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) note_failure(user, "cannot open a socket");
  return fd;
}

int close_socket(ares_socket_t fd, void*) { return ::close(fd); }

int connect_socket(ares_socket_t fd, const sockaddr* to, ares_socklen_t len, void* user) {
  const int rc = ::connect(fd, to, len);
  if (rc != 0) note_failure(user, "cannot connect");
  return rc;
}

bool is_datagram(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* from_len,
                     void* user) {
  const ssize_t n = ::recvfrom(fd, buf, len, flags, from, from_len);
  if (n < 0) note_failure(user, "cannot receive");
  // A datagram that is a reply: its response code is in the low bits of
  // byte 3. The socket's type tells a datagram from a TCP read (which may
  // be a length prefix or a part); whether c-ares asks for the source
  // address differs between its versions, so that is no sign.
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (n >= 4 && (bytes[2] & 0x80) && is_datagram(fd)) static_cast<Attempt*>(user)->rcode = bytes[3] & 0x0F;
  return n;
}

ares_ssize_t send_socket(ares_socket_t fd, const iovec* parts, int count, void* user) {
  const ssize_t n = ::writev(fd, parts, count);
  if (n < 0) note_failure(user, "cannot send");
  return n;
}

const ares_socket_functions kSocketFunctions = {open_socket, close_socket, connect_socket, receive, send_socket};

// The response codes c-ares passes over when it checks replies.
bool passed_over(int rcode) { return rcode == kRcodeServFail || rcode == kRcodeNotImp || rcode == kRcodeRefused; }

bool fill_address(const DnsServer& s, ares_addr_port_node& node) {
  node = ares_addr_port_node{};
  node.udp_port = node.tcp_port = s.port;
  if (inet_pton(AF_INET, s.ip.c_str(), &node.addr.addr4) == 1) {
    node.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.ip.c_str(), &node.addr.addr6) == 1) {
    node.family = AF_INET6;
    return true;
  }
  return false;
}

// Opens the channel of a and sends its question. False with error when
// c-ares refuses to set up.
bool start(Attempt& a, const DnsQuestion& q, const DnsLimits& limits, std::string& error) {
  a.close();
  a.done = false;
  a.status = ARES_SUCCESS;
  a.reply.clear();
  a.rcode = -1;
  a.sys_errno = 0;
  a.sys_call = "";
  ++a.tries;

  ares_options opt{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  // A server's own answer, whatever its response code, is what the check
  // wants to see; c-ares would otherwise turn REFUSED into "try the next".
  opt.flags = q.recursion ? 0 : ARES_FLAG_NORECURSE | ARES_FLAG_NOCHECKRESP;
  opt.timeout = static_cast<int>(limits.try_timeout.count());
  opt.tries = 1;  // retries are ours, each on a fresh channel
#ifdef ARES_OPT_QUERY_CACHE
  // c-ares 1.23 and later remember answers; every round must ask anew.
  mask |= ARES_OPT_QUERY_CACHE;
  opt.qcache_max_ttl = 0;
#endif
  int rc = ares_init_options(&a.channel, &opt, mask);
  if (rc != ARES_SUCCESS) {
    a.channel = nullptr;
    error = std::string("c-ares set-up failed: ") + ares_strerror(rc);
    return false;
  }
  ares_set_socket_functions(a.channel, &kSocketFunctions, &a);
  size_t server_count = 1;
  if (!q.servers.empty()) {
    std::vector<ares_addr_port_node> nodes(q.servers.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!fill_address(q.servers[i], nodes[i])) {
        error = "not an IP address: " + q.servers[i].ip;
        return false;
      }
      nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    rc = ares_set_servers_ports(a.channel, nodes.data());
    if (rc != ARES_SUCCESS) {
      error = std::string("c-ares refused the servers: ") + ares_strerror(rc);
      return false;
    }
    server_count = nodes.size();
  } else {
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(a.channel, &servers) == ARES_SUCCESS) {
      server_count = 0;
      for (auto* s = servers; s; s = s->next) ++server_count;
      ares_free_data(servers);
      server_count = std::max<size_t>(server_count, 1);
    }
  }
  // c-ares gives every server of the list one try in turn; our own limit
  // stands behind its timer, so nothing waits longer than planned.
  a.deadline = Clock::now() + limits.try_timeout * static_cast<int>(server_count) + std::chrono::milliseconds(500);
  ares_query(a.channel, q.name.empty() ? "." : q.name.c_str(), 1 /* class IN */, q.type, on_reply, &a);
  return true;
}

DnsOutcome outcome_of(const Attempt& a) {
  DnsOutcome o;
  if (!a.reply.empty()) {
    std::string why;
    if (parse_dns_reply(a.reply.data(), a.reply.size(), o.reply, why)) {
      o.status = DnsOutcome::Status::kAnswer;
    } else {
      o.status = DnsOutcome::Status::kFailed;
      o.error = "unreadable reply: " + why;
    }
    return o;
  }
  const std::string tries = " after " + std::to_string(a.tries) + (a.tries == 1 ? " try" : " tries");
  switch (a.status) {
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:  // our own limit
      o.status = DnsOutcome::Status::kNoAnswer;
      o.error = "no answer" + tries;
      break;
    case ARES_ECONNREFUSED:
      // What c-ares says for any try that every server failed.
      if (passed_over(a.rcode)) {
        o.error = dns_rcode_text(a.rcode);
      } else if (a.sys_errno != 0 && a.sys_errno != ECONNREFUSED) {
        o.error = std::string(a.sys_call) + ": " + std::strerror(a.sys_errno) + tries;
      } else {
        o.status = DnsOutcome::Status::kRefused;
        o.error = "connection refused" + tries;
      }
      break;
    case ARES_ESERVFAIL: o.error = dns_rcode_text(kRcodeServFail); break;
    case ARES_EREFUSED: o.error = dns_rcode_text(kRcodeRefused); break;
    case ARES_ENOTIMP: o.error = dns_rcode_text(kRcodeNotImp); break;
    case ARES_EFORMERR: o.error = dns_rcode_text(kRcodeFormErr); break;
    default: o.error = ares_strerror(a.status); break;
  }
  return o;
}

// A server's answer is final, whatever its response code.
bool retry_worthy(const Attempt& a) {
  if (a.status == ARES_ECONNREFUSED) return !passed_over(a.rcode);
  return a.status == ARES_ETIMEOUT || a.status == ARES_ECANCELLED;
}

}  // namespace

std::string to_string(const DnsServer& server) {
  const bool v6 = server.ip.find(':') != std::string::npos;
  return (v6 ? "[" + server.ip + "]" : server.ip) + ":" + std::to_string(server.port);
}

bool parse_dns_server(const std::string& text, DnsServer& out) {
  DnsServer s;
  size_t colon = text.find(':');
  if (!text.empty() && text[0] == '[') {
    // "[IPv6]" or "[IPv6]:port"
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    s.ip = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] != ':') return false;
    colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    in6_addr addr{};
    if (inet_pton(AF_INET6, s.ip.c_str(), &addr) != 1) return false;
  } else if (colon != text.rfind(':')) {
    // An IPv6 address alone.
    s.ip = text;
    colon = std::string::npos;
    in6_addr addr{};
    if (inet_pton(AF_INET6, s.ip.c_str(), &addr) != 1) return false;
  } else {
    s.ip = text.substr(0, colon);
    in_addr addr{};
    if (inet_pton(AF_INET, s.ip.c_str(), &addr) != 1) return false;
  }
  if (colon != std::string::npos) {
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(port.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    s.port = static_cast<uint16_t>(v);
  }
  out = s;
  return true;
}

bool dns_server_routable(const DnsServer& server) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, server.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(server.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, server.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(server.port);
    len = sizeof *v6;
  } else {
    return false;
  }
  const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

CaresTransport::CaresTransport(DnsLimits limits, std::function<bool()> stopped)
    : limits_(limits), stopped_(std::move(stopped)) {}

std::vector<DnsOutcome> CaresTransport::exchange(const std::vector<DnsQuestion>& questions) {
  std::vector<DnsOutcome> out(questions.size());
  if (!cares_ready()) {
    for (auto& o : out) o.error = "c-ares could not be initialised";
    return out;
  }
  std::vector<std::unique_ptr<Attempt>> open;
  // Sends a's question (again) and files it under into; a question that
  // cannot even be sent is answered at once.
  auto begin = [&](std::unique_ptr<Attempt> a, std::vector<std::unique_ptr<Attempt>>& into) {
    std::string error;
    if (start(*a, questions[a->index], limits_, error)) {
      into.push_back(std::move(a));
    } else {
      out[a->index].error = error;
    }
  };
  for (size_t i = 0; i < questions.size(); ++i) {
    auto a = std::make_unique<Attempt>();
    a->index = i;
    begin(std::move(a), open);
  }

  std::vector<pollfd> fds;
  std::vector<size_t> owner;  // the entry of open each descriptor belongs to
  while (!open.empty()) {
    if (stopped_ && stopped_()) {
      for (auto& a : open) {
        out[a->index].status = DnsOutcome::Status::kStopped;
        out[a->index].error = "stopped";
      }
      break;  // the channels close with open
    }
    fds.clear();
    owner.clear();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStopCheck);
    const auto now = Clock::now();
    for (size_t k = 0; k < open.size(); ++k) {
      Attempt& a = *open[k];
      if (a.done) {
        wait = std::chrono::milliseconds(0);
        continue;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(a.channel, socks, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (!events) continue;
        fds.push_back(pollfd{socks[i], events, 0});
        owner.push_back(k);
      }
      timeval max{0, static_cast<suseconds_t>(kStopCheck.count() * 1000)};
      timeval tv{};
      const timeval* t = ares_timeout(a.channel, &max, &tv);
      wait = std::min(wait, std::chrono::milliseconds(t->tv_sec * 1000 + t->tv_usec / 1000));
      wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(a.deadline - now)));
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      for (auto& a : open) out[a->index].error = std::string("poll: ") + std::strerror(errno);
      break;
    }

    std::vector<bool> touched(open.size(), false);
    for (size_t f = 0; f < fds.size(); ++f) {
      if (!fds[f].revents) continue;
      Attempt& a = *open[owner[f]];
      if (a.done) continue;
      const bool readable = fds[f].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[f].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(a.channel, readable ? fds[f].fd : ARES_SOCKET_BAD, writable ? fds[f].fd : ARES_SOCKET_BAD);
      touched[owner[f]] = true;
    }
    const auto after = Clock::now();
    std::vector<std::unique_ptr<Attempt>> still;
    for (size_t k = 0; k < open.size(); ++k) {
      std::unique_ptr<Attempt>& a = open[k];
      // Runs c-ares' own timers for channels that saw no traffic.
      if (!a->done && !touched[k]) ares_process_fd(a->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (!a->done && after >= a->deadline) ares_cancel(a->channel);  // reports ARES_ECANCELLED
      if (!a->done) {
        still.push_back(std::move(a));
      } else if (a->reply.empty() && retry_worthy(*a) && a->tries < limits_.tries) {
        begin(std::move(a), still);
      } else {
        out[a->index] = outcome_of(*a);
      }
    }
    open = std::move(still);
  }
  return out;
}

std::string cares_version() { return ares_version(nullptr); }

}  // namespace qvacme

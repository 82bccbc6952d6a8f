// SPDX-License-Identifier: Apache-2.0
#include "http/https_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "base/cancel.h"
#include "base/error.h"
#include "base/mbedtls_owner.h"
#include "http/builtin_roots.h"
#include "http/http_request.h"
#include "http/http_response.h"

namespace quivarel {
namespace {

std::mutex g_log_mutex;
std::string g_log_prefix;  // guarded by g_log_mutex
std::atomic<bool> g_log_on{false};

}  // namespace

namespace {

constexpr std::size_t kFirstBufferSize = 65536;
constexpr std::size_t kReadPiece = 4096;

std::atomic<int> g_io_timeout_ms{kDefaultIoTimeoutMs};
std::atomic<int> g_exchange_deadline_ms{kDefaultExchangeDeadlineMs};

// A parsed anchor chain. Requests hold a reference, so replacing the
// anchors never frees a chain a handshake is still using.
struct TrustAnchors {
  mbedtls_x509_crt chain;
  TrustAnchors() { mbedtls_x509_crt_init(&chain); }
  ~TrustAnchors() { mbedtls_x509_crt_free(&chain); }
  TrustAnchors(const TrustAnchors &) = delete;
  TrustAnchors &operator=(const TrustAnchors &) = delete;
};

std::mutex g_anchors_mutex;
std::shared_ptr<TrustAnchors> g_anchors;   // null: the built-in roots
std::shared_ptr<TrustAnchors> g_builtin;   // parsed on first use, then kept
uint64_t g_anchors_generation = 0;         // counts every change of the anchors

// The proxy in force; requests hold a reference, so replacing it never
// frees one a connection is still using.
std::mutex g_proxy_mutex;
std::shared_ptr<const ProxyUrl> g_proxy;  // null: direct connections
std::string g_no_proxy;                   // guarded by g_proxy_mutex

// The proxy a request to host goes through, or null.
std::shared_ptr<const ProxyUrl> proxy_for(const char *host) {
  std::lock_guard<std::mutex> lock(g_proxy_mutex);
  if (!g_proxy || bypasses_proxy(g_no_proxy, host)) return nullptr;
  return g_proxy;
}

const char *strerror_text(int ret, char (&buf)[128]) {
  mbedtls_strerror(ret, buf, sizeof buf);
  return buf;
}

// The anchors in force; the built-in roots are parsed once per process, on
// first use, not once per request.
std::shared_ptr<TrustAnchors> current_anchors() {
  std::lock_guard<std::mutex> lock(g_anchors_mutex);
  if (g_anchors) return g_anchors;
  if (!g_builtin) {
    auto roots = std::make_shared<TrustAnchors>();
    int ret = mbedtls_x509_crt_parse(&roots->chain, reinterpret_cast<const unsigned char *>(ACME_CA_PEM),
                                     sizeof ACME_CA_PEM);
    if (ret != 0) {
      char e[128];
      acme_set_error("trust anchors could not be parsed: %s", strerror_text(ret, e));
      return nullptr;
    }
    g_builtin = std::move(roots);
  }
  return g_builtin;
}

uint64_t anchors_generation() {
  std::lock_guard<std::mutex> lock(g_anchors_mutex);
  return g_anchors_generation;
}

using SslSession = MbedtlsOwner<mbedtls_ssl_session, mbedtls_ssl_session_init, mbedtls_ssl_session_free>;

// What a kept session may be resumed for: the same host text and port text,
// reached the same way (directly or through the same proxy), verified
// against the same anchors (or not verified at all). A resumed
// handshake carries over the verification of the one that made the session,
// so a session must never serve another name, another anchor set or a
// request that verifies when its own did not.
struct SessionKey {
  std::string host;
  std::string port;
  uint64_t anchors = 0;  // anchors_generation() when the session was made
  bool insecure = false;
  std::string proxy;     // the proxy's label and user name; empty when direct
  bool operator==(const SessionKey &o) const {
    return host == o.host && port == o.port && anchors == o.anchors && insecure == o.insecure &&
           proxy == o.proxy;
  }
};

// Sessions kept for resumption, most recently stored last. A request takes
// its host's session out and puts back the one its own connection ends
// with, so a TLS 1.3 ticket is offered once only, and a failed request
// leaves nothing behind for its host.
constexpr std::size_t kMaxKeptSessions = 8;
std::mutex g_sessions_mutex;
std::vector<std::pair<SessionKey, std::unique_ptr<SslSession>>> g_sessions;
int g_sessions_insecure = -1;  // the flag of the last request; a change drops every session
std::atomic<uint64_t> g_verified_chains{0};

void drop_session_locked(const SessionKey &key) {
  for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it) {
    if (it->first == key) {
      g_sessions.erase(it);
      return;
    }
  }
}

std::unique_ptr<SslSession> take_session(const SessionKey &key) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  if (g_sessions_insecure != (key.insecure ? 1 : 0)) {
    g_sessions.clear();
    g_sessions_insecure = key.insecure ? 1 : 0;
    return nullptr;
  }
  for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it) {
    if (it->first == key) {
      std::unique_ptr<SslSession> session = std::move(it->second);
      g_sessions.erase(it);
      return session;
    }
  }
  return nullptr;
}

void keep_session(const SessionKey &key, std::unique_ptr<SslSession> session) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  drop_session_locked(key);
  // Anchors replaced or the flag changed while this request ran: the
  // session belongs to what is no longer in force.
  if (g_sessions_insecure != (key.insecure ? 1 : 0) || key.anchors != anchors_generation()) return;
  if (g_sessions.size() >= kMaxKeptSessions) g_sessions.erase(g_sessions.begin());
  g_sessions.emplace_back(key, std::move(session));
}

void drop_session(const SessionKey &key) {
  std::lock_guard<std::mutex> lock(g_sessions_mutex);
  drop_session_locked(key);
}

void drop_kept_connection();

void drop_all_sessions() {
  {
    std::lock_guard<std::mutex> lock(g_sessions_mutex);
    g_sessions.clear();
  }
  drop_kept_connection();
}

// Called by Mbed TLS for each certificate of a chain it checks, the leaf
// (depth 0) last. It leaves the outcome alone and only counts the chains,
// so that tests can tell a resumed handshake from a full one.
int count_verified_chain(void *, mbedtls_x509_crt *, int depth, uint32_t *) {
  if (depth == 0) ++g_verified_chains;
  return 0;
}

using Clock = std::chrono::steady_clock;

constexpr int kWaitCancelled = -2;

// Waits for events on any of fds until the deadline, in slices so that a
// cancel is seen within one. 1 ready (revents set), 0 timed out, -1 error,
// kWaitCancelled.
int wait_fds(pollfd *fds, std::size_t n, Clock::time_point deadline) {
  for (;;) {
    if (cancel_requested()) return kWaitCancelled;
    // Rounded up: a wait that ended just before its deadline would send its
    // caller straight back into another one.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    const bool last_slice = left <= kCancelCheckMs;
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(last_slice ? left : kCancelCheckMs));
    if (ready > 0) return 1;
    if (ready == 0 && last_slice) return 0;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

int wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  return wait_fds(&p, 1, deadline);
}

// The socket side of one TLS session. The socket is non-blocking; each
// send or receive waits at most timeout_ms for progress, and none goes on
// past the end of the whole exchange.
struct SocketIo {
  int fd = -1;
  int timeout_ms = kDefaultIoTimeoutMs;
  int exchange_ms = kDefaultExchangeDeadlineMs;
  Clock::time_point exchange_end = Clock::time_point::max();
  bool timed_out = false;   // a wait without progress ran out
  bool over_limit = false;  // the exchange as a whole ran out
  bool cancelled = false;   // acme_cancel ended a wait
  bool closing = false;     // the goodbye alert is sent without waiting
  std::size_t sent = 0;     // bytes the kernel took in this exchange

  // The end of the next wait.
  Clock::time_point wait_end() const {
    return std::min(Clock::now() + std::chrono::milliseconds(timeout_ms), exchange_end);
  }
  // Records which limit a wait that was to end at `end` ran into.
  void ran_out(Clock::time_point end) { (end == exchange_end ? over_limit : timed_out) = true; }
  // A peer that trickles keeps every wait short: the whole exchange, and
  // a cancel, are checked before each call as well.
  bool exchange_over() {
    if (closing) return false;
    if (cancel_requested()) {
      cancelled = true;
      return true;
    }
    if (Clock::now() < exchange_end) return false;
    over_limit = true;
    return true;
  }
  // Records why a wait_fd that was to end at `until` gave up; false for a
  // plain error.
  bool gave_up(int w, Clock::time_point until) {
    if (w == kWaitCancelled) cancelled = true;
    else if (w == 0) ran_out(until);
    return w == 0 || w == kWaitCancelled;
  }

  static int send_cb(void *ctx, const unsigned char *buf, std::size_t len) {
    auto *io = static_cast<SocketIo *>(ctx);
    if (io->exchange_over()) return MBEDTLS_ERR_SSL_TIMEOUT;
    auto until = io->wait_end();
    for (;;) {
      // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the host.
      ssize_t n = ::send(io->fd, buf, len, MSG_NOSIGNAL);
      if (n >= 0) {
        io->sent += static_cast<std::size_t>(n);
        return static_cast<int>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || io->closing) return MBEDTLS_ERR_NET_SEND_FAILED;
      int w = wait_fd(io->fd, POLLOUT, until);
      if (w > 0) continue;
      return io->gave_up(w, until) ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_SEND_FAILED;
    }
  }

  static int recv_cb(void *ctx, unsigned char *buf, std::size_t len) {
    auto *io = static_cast<SocketIo *>(ctx);
    if (io->exchange_over()) return MBEDTLS_ERR_SSL_TIMEOUT;
    auto until = io->wait_end();
    for (;;) {
      ssize_t n = ::recv(io->fd, buf, len, 0);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return MBEDTLS_ERR_NET_RECV_FAILED;
      int w = wait_fd(io->fd, POLLIN, until);
      if (w > 0) continue;
      return io->gave_up(w, until) ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED;
    }
  }
};

enum class ConnectResult { kOk, kFailed, kTimedOut, kCancelled };

// How long an attempt to one address runs alone before the next address is
// tried beside it (RFC 8305's recommended delay): a live address far away
// still answers first, a dead one costs a quarter of a second.
constexpr int kNextAddressDelayMs = 250;

// Connection attempts under way, each a non-blocking socket with its
// connect pending; whatever is left when the set goes is closed.
struct PendingConnects {
  std::vector<pollfd> fds;
  ~PendingConnects() {
    for (const pollfd &p : fds) ::close(p.fd);
  }
  // Takes fds[i] out of the set, leaving it open for the caller.
  int take(std::size_t i) {
    const int fd = fds[i].fd;
    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    return fd;
  }
};

// TCP connection to host:port with a bounded wait. Every address the name
// resolves to is tried, in the order getaddrinfo gives (RFC 6724: IPv6 first
// where it is usable): the next attempt starts kNextAddressDelayMs after the
// latest one, or at once when an attempt fails, while the earlier ones go
// on; the first to connect is taken and the others closed (RFC 8305). All of it is one step: one wait without progress and the
// exchange's limit bound it, and a cancel ends it. On kFailed, *err is the
// Mbed TLS network error code; on kTimedOut, io says which limit ran out.
// The name lookup before it is not cancellable.
ConnectResult connect_tcp(const char *host, const char *port, SocketIo &io, int *fd_out, int *err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *list = nullptr;
  if (::getaddrinfo(host, port, &hints, &list) != 0 || !list) {
    *err = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    return ConnectResult::kFailed;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> owner(list, ::freeaddrinfo);
  *err = MBEDTLS_ERR_NET_CONNECT_FAILED;
  const Clock::time_point until = io.wait_end();
  PendingConnects pending;
  const addrinfo *next = list;
  Clock::time_point next_start = Clock::now();
  int connected = -1;
  while (connected < 0) {
    if (next && (pending.fds.empty() || Clock::now() >= next_start)) {
      const addrinfo *a = next;
      next = next->ai_next;
      next_start = Clock::now() + std::chrono::milliseconds(kNextAddressDelayMs);
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        connected = fd;
        break;
      }
      if (fd >= 0 && errno == EINPROGRESS) {
        pending.fds.push_back(pollfd{fd, POLLOUT, 0});
        continue;
      }
      // No socket for this family, or no route to the address: the next
      // one need not wait.
      *err = fd < 0 ? MBEDTLS_ERR_NET_SOCKET_FAILED : MBEDTLS_ERR_NET_CONNECT_FAILED;
      if (fd >= 0) ::close(fd);
      next_start = Clock::now();
      continue;
    }
    if (pending.fds.empty()) return ConnectResult::kFailed;  // every address refused
    const Clock::time_point wake = next ? std::min(until, next_start) : until;
    const int w = wait_fds(pending.fds.data(), pending.fds.size(), wake);
    if (w == kWaitCancelled || (w == 0 && wake == until)) {
      io.gave_up(w, until);
      return io.cancelled ? ConnectResult::kCancelled : ConnectResult::kTimedOut;
    }
    if (w < 0) return ConnectResult::kFailed;
    // In the order of the addresses, so that of two that connected at
    // once the earlier one is taken.
    for (std::size_t i = 0; i < pending.fds.size();) {
      if (pending.fds[i].revents == 0) {
        ++i;
        continue;
      }
      const int fd = pending.take(i);
      int so_error = 0;
      socklen_t sl = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) == 0 && so_error == 0) {
        connected = fd;
        break;
      }
      ::close(fd);
      // A refusal is no reason to wait: the next address starts now.
      *err = MBEDTLS_ERR_NET_CONNECT_FAILED;
      next_start = Clock::now();
    }
  }
  // The request follows the handshake's last flight at once; without this
  // it would wait for the peer's delayed acknowledgement.
  int one = 1;
  ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd_out = connected;
  return ConnectResult::kOk;
}

// The objects of one request. The constructor initialises them, the
// destructor is the one teardown every ending runs.
struct TlsSession {
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  std::shared_ptr<TrustAnchors> anchors;  // kept alive until the session ends
  SocketIo io;
  std::unique_ptr<SslSession> fresh;  // what a later request may resume, once this one has it

  TlsSession() {
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~TlsSession() {
    io.closing = true;
    mbedtls_ssl_close_notify(&ssl);  // result ignored: the request is over either way
    mbedtls_net_free(&net);          // closes the socket
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  TlsSession(const TlsSession &) = delete;
  TlsSession &operator=(const TlsSession &) = delete;
};

// The connection of the latest request that asked for persistence, left
// open for the next one to the same host, port, anchors and flag. One is
// enough: the library talks to one authority at a time.
std::mutex g_kept_mutex;
SessionKey g_kept_key;
std::unique_ptr<TlsSession> g_kept;
std::atomic<uint64_t> g_connections_opened{0};

void drop_kept_connection() {
  std::unique_ptr<TlsSession> old;
  {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    old = std::move(g_kept);
  }
}  // closed here, outside the lock

// Whether a connection holds anything beyond the answers read from it: the
// peer closed it, said goodbye, or sent what no request asked for. Bytes
// may wait inside Mbed TLS as well as in the socket: a read that filled its
// piece exactly leaves the rest of the record decrypted but unread, and a
// record may be partly in. Either way the connection is not reused: such
// bytes would be read as the next request's answer.
bool holds_unasked_bytes(TlsSession &s) {
  if (mbedtls_ssl_get_bytes_avail(&s.ssl) != 0 || mbedtls_ssl_check_pending(&s.ssl) != 0) return true;
  pollfd p{s.net.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

std::unique_ptr<TlsSession> take_connection(const SessionKey &key) {
  std::unique_ptr<TlsSession> s;
  {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (!g_kept || !(g_kept_key == key)) return nullptr;
    s = std::move(g_kept);
  }
  if (holds_unasked_bytes(*s) || key.anchors != anchors_generation()) return nullptr;
  return s;
}

void keep_connection(const SessionKey &key, std::unique_ptr<TlsSession> s) {
  std::unique_ptr<TlsSession> old;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  if (key.anchors != anchors_generation()) return;
  old = std::move(g_kept);
  g_kept_key = key;
  g_kept = std::move(s);
}

struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

const uint16_t kKeyExchangeGroups[] = {
#if defined(MBEDTLS_ECP_HAVE_SECP256R1)
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1,
#endif
#if defined(MBEDTLS_ECP_HAVE_CURVE25519)
    MBEDTLS_SSL_IANA_TLS_GROUP_X25519,
#endif
#if defined(MBEDTLS_ECP_HAVE_SECP384R1)
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1,
#endif
#if defined(MBEDTLS_ECP_HAVE_SECP521R1)
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP521R1,
#endif
    MBEDTLS_SSL_IANA_TLS_GROUP_NONE,
};
static_assert(sizeof kKeyExchangeGroups / sizeof kKeyExchangeGroups[0] > 1,
              "Mbed TLS offers none of the usual key exchange groups");

int configure(TlsSession &s, const char *host, int insecure, uint64_t *generation) {
  char e[128];
  int ret = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    acme_set_error("TLS configuration defaults failed: %s", strerror_text(ret, e));
    return -1;
  }
  // The generation is read before the anchors, so a change in between makes
  // the session this request ends with one that is never kept.
  *generation = anchors_generation();
  if (insecure) {
    mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_NONE);
  } else {
    s.anchors = current_anchors();
    if (!s.anchors) return -1;
    mbedtls_ssl_conf_ca_chain(&s.conf, &s.anchors->chain, nullptr);
    mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_verify(&s.conf, count_verified_chain, nullptr);
  }
  mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
  // P-256 first: its key share comes from Mbed TLS's fixed-point table and
  // costs far less than X25519's, and every TLS 1.3 handshake makes one,
  // resumed ones included. The others stay offered, as by default.
  mbedtls_ssl_conf_groups(&s.conf, kKeyExchangeGroups);
#if defined(MBEDTLS_SSL_SESSION_TICKETS) && defined(MBEDTLS_SSL_PROTO_TLS1_3)
  // TLS 1.3 tickets arrive after the handshake, and Mbed TLS drops them
  // unless asked to report them (MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
  // from handshake, read or write; see call_again). TLS 1.2 tickets and
  // session identifiers need nothing: they are part of the handshake.
  mbedtls_ssl_conf_tls13_enable_signal_new_session_tickets(&s.conf,
                                                           MBEDTLS_SSL_TLS1_3_SIGNAL_NEW_SESSION_TICKETS_ENABLED);
#endif
  ret = mbedtls_ssl_setup(&s.ssl, &s.conf);
  if (ret != 0) {
    acme_set_error("TLS session setup failed: %s", strerror_text(ret, e));
    return -1;
  }
  // Sent as the server name and, when verifying, matched against the certificate.
  ret = mbedtls_ssl_set_hostname(&s.ssl, host);
  if (ret != 0) {
    acme_set_error("TLS server name %s refused: %s", host, strerror_text(ret, e));
    return -1;
  }
  mbedtls_ssl_set_bio(&s.ssl, &s.io, SocketIo::send_cb, SocketIo::recv_cb, nullptr);
  return 0;
}

// Tests set limits below a second; the default is whole seconds.
void set_over_limit_error(const char *host, int ms) {
  if (ms % 1000 == 0) acme_set_error("%s: no complete response within %d s", host, ms / 1000);
  else acme_set_error("%s: no complete response within %d ms", host, ms);
}

void set_cancelled_error(const char *host) { acme_set_error("cancelled while waiting for %s", host); }

// Sets the message when a cancel or a time limit ended the step ("TLS read
// from" and so on); false when none did.
bool time_limit_error(const SocketIo &io, const char *step, const char *host) {
  if (io.cancelled) set_cancelled_error(host);
  else if (io.over_limit) set_over_limit_error(host, io.exchange_ms);
  else if (io.timed_out) acme_set_error("%s %s timed out", step, host);
  return io.cancelled || io.over_limit || io.timed_out;
}

// Keeps the session of a ticket that just arrived (TLS 1.3), replacing an
// older one. A session Mbed TLS cannot hand out is simply not kept: the
// next request then makes a full handshake.
void capture_session(TlsSession &s) {
  auto session = std::make_unique<SslSession>();
  if (mbedtls_ssl_get_session(&s.ssl, session->get()) == 0) s.fresh = std::move(session);
}

// Whether an Mbed TLS result only says "call again": progress is pending, or
// a TLS 1.3 ticket arrived (kept here) and the call goes on after it.
bool call_again(TlsSession &s, int ret) {
  if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return true;
  if (ret != MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return false;
  capture_session(s);
  return true;
}

// What a failed handshake means for the operator, after Mbed TLS's own
// words: why the server's certificate was not accepted, or that the two
// sides share no protocol; "" when there is nothing to add.
const char *handshake_meaning(TlsSession &s, int ret) {
  if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&s.ssl);
    if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) return "; the server's certificate is not for this host name";
    if (flags & MBEDTLS_X509_BADCERT_EXPIRED) return "; the server's certificate has expired";
    if (flags & MBEDTLS_X509_BADCERT_FUTURE) return "; the server's certificate is not valid yet (is this machine's clock right?)";
    if (flags & MBEDTLS_X509_BADCERT_REVOKED) return "; the server's certificate is revoked";
    if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED)
      return "; the server's certificate does not chain to the trust anchors in use (\"ca_file\", or the built-in "
             "roots)";
    return "; the server's certificate was not accepted";
  }
  if (ret == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE || ret == MBEDTLS_ERR_SSL_HANDSHAKE_FAILURE ||
      ret == MBEDTLS_ERR_SSL_BAD_PROTOCOL_VERSION)
    return "; the server and this client share no TLS version, cipher suite or key exchange they both accept";
  return "";
}

int handshake(TlsSession &s, const char *host) {
  int ret;
  while ((ret = mbedtls_ssl_handshake(&s.ssl)) != 0) {
    if (call_again(s, ret)) continue;
    if (!time_limit_error(s.io, "TLS handshake with", host)) {
      char e[128];
      acme_set_error("TLS handshake with %s failed: %s%s", host, strerror_text(ret, e), handshake_meaning(s, ret));
    }
    return -1;
  }
  // A TLS 1.2 session (identifier or ticket) is complete with the
  // handshake. In TLS 1.3 the session right after the handshake holds no
  // ticket yet, and Mbed TLS hands out each session once only, so it is
  // taken when a ticket arrives instead.
  if (mbedtls_ssl_get_version_number(&s.ssl) == MBEDTLS_SSL_VERSION_TLS1_2) capture_session(s);
  return 0;
}

// *failure gets the Mbed TLS result of a write that failed.
int send_all(TlsSession &s, const char *host, const char *data, std::size_t len, int *failure) {
  std::size_t sent = 0;
  while (sent < len) {
    int ret = mbedtls_ssl_write(&s.ssl, reinterpret_cast<const unsigned char *>(data + sent), len - sent);
    if (call_again(s, ret)) continue;
    if (ret <= 0) {
      *failure = ret;
      if (!time_limit_error(s.io, "TLS write to", host)) acme_set_error("TLS write failed (%d)", ret);
      return -1;
    }
    sent += static_cast<std::size_t>(ret);
  }
  return 0;
}

// Where an answer ends, once its head is in: right after the head when it
// has no body or is malformed (nothing after it can mend it), after the
// announced Content-Length; SIZE_MAX when only the end of the stream tells
// (chunked, unannounced, or an interim 1xx answer that the final one
// follows).
std::size_t answer_end(const BodyFraming &f) {
  if (f.kind == BodyFraming::kMalformed) return f.body_start;
  if (f.kind == BodyFraming::kLength)
    return f.length <= SIZE_MAX - f.body_start ? f.body_start + f.length : SIZE_MAX;
  if (f.kind == BodyFraming::kNoBody && (f.status < 100 || f.status >= 200)) return f.body_start;
  return SIZE_MAX;
}

// Reads until the stream ends or the answer is complete (answer_end). The
// buffer doubles whenever less than one read piece of room is left, so every
// read has its full piece and the NUL always fits; it never grows past the
// size cap plus one piece.
//
// On a connection that stays open (framed_end given) a chunked answer ends
// with its last chunk as well, and *framed_end says whether the answer
// ended where its framing says, not with the stream: only then may the
// connection carry another request.
//
// *stream_end gets the Mbed TLS result that ended the stream (0 for a plain
// close), when the stream ended it.
HeapText receive_all(TlsSession &s, const char *method, const char *host, std::size_t *len_out,
                     bool *framed_end, int *stream_end) {
  std::size_t cap = kFirstBufferSize;
  std::size_t len = 0;
  bool head_seen = false;
  bool chunked = false;
  std::size_t body_start = 0;
  std::size_t end = SIZE_MAX;
  if (framed_end) *framed_end = false;
  *stream_end = 0;
  HeapText buf(static_cast<char *>(std::malloc(cap)));
  if (!buf) {
    acme_set_error("oom");
    return nullptr;
  }
  while (len < end) {
    const std::size_t before = len;
    int ret = mbedtls_ssl_read(&s.ssl, reinterpret_cast<unsigned char *>(buf.get() + len), kReadPiece);
    if (ret > 0) {
      len += static_cast<std::size_t>(ret);
    } else if (call_again(s, ret)) {
      // nothing added
    } else if (time_limit_error(s.io, "TLS read from", host)) {
      return nullptr;
    } else {
      *stream_end = ret;
      break;  // end of stream, close notification or error: what arrived is the answer
    }
    // Only the new bytes can complete the blank line that ends the head; the
    // head is judged once, when it first shows.
    std::size_t from = before >= 3 ? before - 3 : 0;
    if (!head_seen &&
        std::string_view(buf.get() + from, len - from).find("\r\n\r\n") != std::string_view::npos) {
      head_seen = true;
      const BodyFraming f = body_framing(buf.get(), len, method);
      end = answer_end(f);
      chunked = framed_end && f.kind == BodyFraming::kChunked;
      body_start = f.body_start;
    }
    if (chunked) {
      const ChunkedEnd c = chunked_message_end(buf.get() + body_start, len - body_start);
      if (c.kind == ChunkedEnd::kEnd) end = body_start + c.end;
      if (c.kind != ChunkedEnd::kMore) chunked = false;
    }
    if (len > kMaxResponseBytes || (end != SIZE_MAX && end > kMaxResponseBytes)) {
      acme_set_error("response from %s is larger than %zu bytes", host, kMaxResponseBytes);
      return nullptr;
    }
    if (cap - len < kReadPiece) {
      std::size_t grown = cap * 2 < kMaxResponseBytes + kReadPiece ? cap * 2 : kMaxResponseBytes + kReadPiece;
      char *p = static_cast<char *>(std::realloc(buf.get(), grown));
      if (!p) {
        acme_set_error("oom");
        return nullptr;
      }
      buf.release();
      buf.reset(p);
      cap = grown;
    }
  }
  buf.get()[len] = '\0';
  *len_out = len;
  if (framed_end) *framed_end = len == end;
  return buf;
}

// Whether the server lets the connection carry another request: an
// HTTP/1.1 answer without "Connection: close".
bool server_keeps_open(const char *data, std::size_t len) {
  if (len < 9 || std::strncmp(data, "HTTP/1.1 ", 9) != 0) return false;
  const char *head_end = std::strstr(data, "\r\n\r\n");
  if (!head_end) return false;
  std::string head(data, static_cast<std::size_t>(head_end - data));
  char value[64];
  header_value(head.c_str(), "Connection", value, sizeof value);
  for (char &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::strstr(value, "close") == nullptr;
}

}  // namespace

int set_trust_anchors_pem(const char *pem, std::size_t len) {
  auto anchors = std::make_shared<TrustAnchors>();
  int ret = MBEDTLS_ERR_X509_INVALID_FORMAT;
  if (pem && len) {
    // PEM input must include its terminating NUL; add one when the text lacks it
    // (DER input is taken as it is).
    std::string text(pem, len);
    if (text.find("-----BEGIN") != std::string::npos && text.back() != '\0') text.push_back('\0');
    ret = mbedtls_x509_crt_parse(&anchors->chain, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
  }
  // A positive result counts certificates that were skipped; at least one parsed.
  if (ret < 0 || anchors->chain.version == 0) {
    char e[128];
    acme_set_error("trust anchors could not be parsed: %s", strerror_text(ret, e));
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_anchors_mutex);
    g_anchors = std::move(anchors);
    ++g_anchors_generation;
  }
  drop_all_sessions();
  return 0;
}

void use_builtin_roots() {
  {
    std::lock_guard<std::mutex> lock(g_anchors_mutex);
    g_anchors.reset();
    ++g_anchors_generation;
  }
  drop_all_sessions();
}

void forget_tls_sessions() { drop_all_sessions(); }

std::string proxy_label_for(const char *url) {
  HttpsUrl u;
  const std::string error_before = g_err;  // a question, not a request: no error text
  const bool parsed = parse_https_url(url, &u) == 0;
  std::snprintf(g_err, sizeof g_err, "%s", error_before.c_str());
  if (!parsed) return "";
  const std::shared_ptr<const ProxyUrl> via = proxy_for(u.host);
  return via ? via->label : "";
}

void set_proxy(const ProxyUrl *proxy, const std::string &no_proxy) {
  std::shared_ptr<const ProxyUrl> old;
  {
    std::lock_guard<std::mutex> lock(g_proxy_mutex);
    old = std::move(g_proxy);
    if (proxy) g_proxy = std::make_shared<const ProxyUrl>(*proxy);
    g_no_proxy = no_proxy;
  }
  // What was kept came another way.
  drop_all_sessions();
}

uint64_t verified_chains() { return g_verified_chains; }

void set_io_timeout_ms(int ms) { g_io_timeout_ms = ms > 0 ? ms : kDefaultIoTimeoutMs; }

void set_exchange_deadline_ms(int ms) { g_exchange_deadline_ms = ms > 0 ? ms : kDefaultExchangeDeadlineMs; }

namespace {

void wipe_text(std::string &t) {
  if (!t.empty()) mbedtls_platform_zeroize(&t[0], t.size());
  t.clear();
}

// The reason phrase of a status line, as a message may show it: printable
// bytes only, at most 80.
std::string reason_phrase(const char *head, std::size_t head_len) {
  std::string out;
  for (std::size_t i = 13; i < head_len && head[i] != '\r' && out.size() < 80; ++i)
    out.push_back(head[i] >= 0x20 && head[i] < 0x7f ? head[i] : '?');
  return out;
}

// Asks the proxy, over the TCP connection in s, for a tunnel to u and reads
// its answer: 0 once it said yes, or -1 with the error text set. Both go
// through the socket callbacks TLS uses, so the exchange's limits and a
// cancel bound them too. The answer is read up to its blank line and not
// beyond: the authority speaks only after the client's first TLS flight,
// so any byte past a 2xx head comes from the proxy and fails the request.
int open_tunnel(TlsSession &s, const ProxyUrl &p, const HttpsUrl &u) {
  const char *name = p.label.c_str();
  {
    std::string request = connect_request(p, u.host, u.port);
    std::size_t off = 0;
    while (off < request.size()) {
      const int n = SocketIo::send_cb(&s.io, reinterpret_cast<const unsigned char *>(request.data() + off),
                                      request.size() - off);
      if (n <= 0) {
        wipe_text(request);
        if (!time_limit_error(s.io, "CONNECT to", name))
          acme_set_error("%s closed the connection while CONNECT %s:%s was sent", name, u.host, u.port);
        return -1;
      }
      off += static_cast<std::size_t>(n);
    }
    wipe_text(request);  // it holds the credentials
  }
  char buf[kMaxProxyAnswerBytes + 1];
  std::size_t len = 0;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (len == kMaxProxyAnswerBytes) {
      acme_set_error("%s: answer to CONNECT %s:%s is longer than %zu bytes", name, u.host, u.port,
                     kMaxProxyAnswerBytes);
      return -1;
    }
    const int n = SocketIo::recv_cb(&s.io, reinterpret_cast<unsigned char *>(buf + len), kMaxProxyAnswerBytes - len);
    if (n <= 0) {
      if (time_limit_error(s.io, "answer to CONNECT from", name)) return -1;
      if (n == 0 || n == MBEDTLS_ERR_NET_CONN_RESET)
        acme_set_error("%s closed the connection %s CONNECT %s:%s", name,
                       len ? "in the middle of its answer to" : "without answering", u.host, u.port);
      else
        acme_set_error("%s: reading the answer to CONNECT %s:%s failed", name, u.host, u.port);
      return -1;
    }
    const std::size_t from = len >= 3 ? len - 3 : 0;
    len += static_cast<std::size_t>(n);
    const std::size_t at = std::string_view(buf + from, len - from).find("\r\n\r\n");
    if (at != std::string_view::npos) head_end = from + at + 4;
  }
  buf[len] = '\0';
  // The head alone, read as any answer is read; a 2xx to CONNECT has no body.
  acme_http_response head{};
  if (parse_http_response(buf, head_end, "HEAD", name, &head) != 0) return -1;
  std::free(head.body);
  if (head.status < 200 || head.status > 299) {
    const char *hint = "";
    // Some proxies (tinyproxy) answer wrong credentials with 401, not 407.
    if (head.status == 407 || (head.status == 401 && p.has_credentials))
      hint = p.has_credentials ? "; the proxy did not accept the user name and password of the proxy URL"
                               : "; it asks for a user name and password (http://USER:PASSWORD@HOST:PORT)";
    acme_set_error("%s refused CONNECT %s:%s: %d %s%s", name, u.host, u.port, head.status,
                   reason_phrase(buf, head_end).c_str(), hint);
    return -1;
  }
  if (len != head_end) {
    acme_set_error("%s sent %zu bytes after its answer to CONNECT %s:%s, before any came from the server", name,
                   len - head_end, u.host, u.port);
    return -1;
  }
  return 0;
}

// A new connection to u, directly or through via, handshake done: 0, or -1
// with the error text set. With resume, the session kept for key is offered.
int open_connection(TlsSession &s, const HttpsUrl &u, const ProxyUrl *via, int insecure, SessionKey &key,
                    bool resume) {
  // A generator of this connection's own, seeded afresh from the entropy source.
  static const unsigned char kPersonal[] = {'q', 'v', 'a', 'c', 'm', 'e'};
  if (mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, kPersonal, sizeof kPersonal) != 0) {
    acme_set_error("drbg seed failed");
    return -1;
  }

  // Through a proxy, the TCP connection and its messages are the proxy's;
  // the authority's name is resolved by the proxy.
  const char *tcp_host = via ? via->host.c_str() : u.host;
  const char *tcp_port = via ? via->port.c_str() : u.port;
  const std::string where = via ? via->label : std::string(u.host) + ":" + u.port;
  int err = 0;
  switch (connect_tcp(tcp_host, tcp_port, s.io, &s.net.fd, &err)) {
    case ConnectResult::kOk:
      break;
    case ConnectResult::kTimedOut:
      if (s.io.over_limit) set_over_limit_error(via ? where.c_str() : u.host, s.io.exchange_ms);
      else acme_set_error("connect %s timed out", where.c_str());
      return -1;
    case ConnectResult::kCancelled:
      set_cancelled_error(via ? where.c_str() : u.host);
      return -1;
    case ConnectResult::kFailed: {
      char e[128];
      acme_set_error("connect %s failed: %s", where.c_str(), strerror_text(err, e));
      return -1;
    }
  }
  s.io.fd = s.net.fd;
  ++g_connections_opened;
  if (via && open_tunnel(s, *via, u) != 0) return -1;

  if (configure(s, u.host, insecure, &key.anchors) != 0) return -1;
  // The kept session is copied into the context; the handshake offers it
  // and falls back to a full one when the server does not take it. For
  // TLS 1.3, Mbed TLS also refuses a ticket made for another host name.
  // A session Mbed TLS refuses to load leaves the context as it was, and the
  // handshake is a full one: no failure either way.
  if (resume) {
    if (std::unique_ptr<SslSession> kept = take_session(key)) (void)mbedtls_ssl_set_session(&s.ssl, kept->get());
  }
  return handshake(s, u.host);
}

// Starts the limits of one exchange afresh.
void start_exchange(SocketIo &io) {
  io.timeout_ms = g_io_timeout_ms;
  io.exchange_ms = g_exchange_deadline_ms;
  io.exchange_end = Clock::now() + std::chrono::milliseconds(io.exchange_ms);
  io.timed_out = io.over_limit = io.cancelled = io.closing = false;
  io.sent = 0;
}

// What became of one exchange.
enum class Exchange {
  kDone,      // a whole answer is in resp
  kFailed,    // the error text says why
  kUnsent,    // the connection was found reset before a byte of the request went out
  kNoAnswer,  // the request went out; the connection ended without a byte of answer
};

// Why a connection ended without a byte of answer, for a message.
std::string why_no_answer(int stream_end) {
  if (stream_end == 0) return "the connection was closed";
  if (stream_end == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return "the server closed the connection";
  if (stream_end == MBEDTLS_ERR_NET_CONN_RESET) return "the connection was reset";
  char e[128];
  return strerror_text(stream_end, e);
}

// Sends the request over s and reads the answer into resp. *written says
// whether the whole request went out, *reusable whether s may carry another
// request, *no_answer why a kNoAnswer came. A kNoAnswer leaves the error
// text a fresh connection has always given ("malformed HTTP response"); the
// caller decides what it becomes.
Exchange exchange(TlsSession &s, const HttpsUrl &u, const char *method, const char *content_type,
                  const char *body, bool persist, acme_http_response *resp, ResponseExtras *extras,
                  bool *written, bool *reusable, std::string *no_answer) {
  *written = *reusable = false;
  auto limited = [&] { return s.io.cancelled || s.io.over_limit || s.io.timed_out; };
  {
    std::size_t request_len = 0;
    HeapText request(format_request(method, u, content_type, body, &request_len, persist));
    if (!request) return Exchange::kFailed;
    int ret = 0;
    if (send_all(s, u.host, request.get(), request_len, &ret) != 0) {
      // Only a reset met by the very first byte proves that the server has
      // nothing of this request; a later one may follow bytes it has read.
      const bool reset = ret == MBEDTLS_ERR_NET_CONN_RESET;
      return reset && s.io.sent == 0 && !limited() ? Exchange::kUnsent : Exchange::kFailed;
    }
  }  // the request block goes as soon as sending ends
  *written = true;

  std::size_t received = 0;
  bool framed_end = false;
  int stream_end = 0;
  HeapText buf = receive_all(s, method, u.host, &received, persist ? &framed_end : nullptr, &stream_end);
  if (!buf) return Exchange::kFailed;
  const int parsed = parse_http_response(buf.get(), received, method, u.host, resp, extras);
  if (received == 0) {
    *no_answer = why_no_answer(stream_end);
    return Exchange::kNoAnswer;
  }
  if (parsed != 0) return Exchange::kFailed;
  // Whatever the server sent beyond the answer ends the connection's use.
  *reusable = persist && framed_end && server_keeps_open(buf.get(), received) && !holds_unasked_bytes(s);
  return Exchange::kDone;
}

}  // namespace

uint64_t connections_opened() { return g_connections_opened; }

namespace {

// Whether a request only reads, so that sending it twice changes nothing.
bool reads_only(const char *method, Effect effect) {
  if (effect == Effect::kReadsOnly) return true;
  return method && (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0);
}

int request_once(const char *method, const char *url, const char *content_type, const char *body,
                  int insecure, acme_http_response *resp, ResponseExtras *extras, Persist persist,
                  Effect effect, std::string *via_label) {
  if (!resp) {
    acme_set_error("no response record given");
    return -1;
  }
  std::memset(resp, 0, sizeof *resp);
  if (extras) std::memset(extras, 0, sizeof *extras);
  HttpsUrl u;
  if (parse_https_url(url, &u) != 0) return -1;
  const bool keep = persist == Persist::kReuse;

  const std::shared_ptr<const ProxyUrl> via = proxy_for(u.host);
  if (via) *via_label = via->label;
  SessionKey key{u.host, u.port, 0, insecure != 0, via ? via->label + " " + via->user : std::string()};
  // Whatever ends this request before a whole answer is in drops its
  // host's session: a failed handshake or exchange is not resumed.
  struct DropUnlessDone {
    const SessionKey &key;
    bool active;
    bool done = false;
    ~DropUnlessDone() {
      if (active && !done) drop_session(key);
    }
  } outcome{key, keep};

  std::unique_ptr<TlsSession> s;
  if (keep) {
    key.anchors = anchors_generation();
    // The flag of the last request decides which sessions are kept; a
    // kept connection is only ever taken for its own key.
    s = take_connection(key);
  }
  const bool reused = s != nullptr;
  // The error text as it was, for a kept connection that turns out closed.
  const std::string error_before = reused ? std::string(g_err) : std::string();
  for (int attempt = 0;; ++attempt) {
    if (!s) {
      s = std::make_unique<TlsSession>();
      start_exchange(s->io);
      if (open_connection(*s, u, via.get(), insecure, key, keep) != 0) return -1;
    } else {
      start_exchange(s->io);
    }
    bool written = false, reusable = false;
    std::string no_answer;
    const Exchange e =
        exchange(*s, u, method, content_type, body, keep, resp, extras, &written, &reusable, &no_answer);
    // A kept connection the server had closed is reopened once, and the
    // request sent again, only when the server cannot have acted on it:
    // none of it went out, or it only reads.
    const bool again = e == Exchange::kUnsent || (e == Exchange::kNoAnswer && reads_only(method, effect));
    if (again && reused && attempt == 0) {
      s.reset();
      std::memset(resp, 0, sizeof *resp);
      if (extras) std::memset(extras, 0, sizeof *extras);
      std::snprintf(g_err, sizeof g_err, "%s", error_before.c_str());
      continue;
    }
    if (e != Exchange::kDone) {
      if (e == Exchange::kNoAnswer && !reads_only(method, effect))
        acme_set_error("no answer from %s to %s %s; it may have been carried out: %s", u.host, method, url,
                       no_answer.c_str());
      if (extras) extras->unanswered = written && !s->io.cancelled;
      return -1;
    }
    outcome.done = true;
    if (keep) {
      if (s->fresh) keep_session(key, std::move(s->fresh));
      if (reusable) keep_connection(key, std::move(s));
    }
    return 0;
  }
}

}  // namespace

void set_request_log(const char *prefix) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_prefix = prefix ? prefix : "";
  g_log_on = prefix != nullptr;
}

int https_request(const char *method, const char *url, const char *content_type, const char *body,
                  int insecure, acme_http_response *resp, ResponseExtras *extras, Persist persist,
                  Effect effect) {
  std::string via;
  if (!g_log_on) return request_once(method, url, content_type, body, insecure, resp, extras, persist, effect, &via);
  const Clock::time_point start = Clock::now();
  const int rc = request_once(method, url, content_type, body, insecure, resp, extras, persist, effect, &via);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The URL as a line may show it: a control byte would end or forge one.
  std::string shown = url ? url : "";
  if (shown.size() > 512) shown = shown.substr(0, 509) + "...";
  for (char &c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  const std::string status = rc == 0 && resp ? std::to_string(resp->status) : "failed";
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_log_on) return rc;
  std::fprintf(stderr, "%s%s %s %s %lld ms%s%s\n", g_log_prefix.c_str(), method ? method : "?", shown.c_str(),
               status.c_str(), ms, via.empty() ? "" : " via ", via.c_str());
  std::fflush(stderr);
  return rc;
}

}  // namespace quivarel

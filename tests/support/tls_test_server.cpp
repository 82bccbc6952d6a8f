// SPDX-License-Identifier: Apache-2.0
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>
#include <psa/crypto.h>

namespace qvtest {
namespace {

TestPki make_pki(KeyType type, bool self_signed, bool with_ip) {
  TestRng rng;
  TestPki pki;
  TestKey server_key;
  generate_key(server_key, type, rng);
  pki.server_key = key_pem(server_key);
  CertTemplate server{&server_key.ctx, &server_key.ctx, "CN=localhost", "CN=localhost"};
  server.dns_names = {"localhost"};
  server.with_ip = with_ip;
  if (self_signed) {
    pki.server_cert = make_certificate(server, rng);
    pki.ca_cert = pki.server_cert;
    return pki;
  }
  TestKey ca_key;
  generate_key(ca_key, type, rng);
  const char *ca_name = "CN=quivarel test CA,O=qvtest";
  pki.ca_cert = make_certificate(CertTemplate{&ca_key.ctx, &ca_key.ctx, ca_name, ca_name, true}, rng);
  server.issuer_key = &ca_key.ctx;
  server.issuer_name = ca_name;
  server.serial = 2;
  pki.server_cert = make_certificate(server, rng);
  return pki;
}

// Socket calls for one served connection: a non-blocking socket whose waits
// end when the server shuts down.
struct ServerIo {
  int fd;
  int stop_fd;

  // Sleeps ms; false when the server stops first.
  bool pause(int ms) const {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  // 1 when fd is ready, 0 when the server is stopping.
  int wait(short events) const {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN)) return 0;
      if (p[0].revents) return 1;
    }
  }

  static int send_cb(void *ctx, const unsigned char *buf, std::size_t len) {
    auto *io = static_cast<ServerIo *>(ctx);
    for (;;) {
      ssize_t n = ::send(io->fd, buf, len, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return MBEDTLS_ERR_NET_SEND_FAILED;
      if (!io->wait(POLLOUT)) return MBEDTLS_ERR_NET_SEND_FAILED;
    }
  }

  static int recv_cb(void *ctx, unsigned char *buf, std::size_t len) {
    auto *io = static_cast<ServerIo *>(ctx);
    for (;;) {
      ssize_t n = ::recv(io->fd, buf, len, 0);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return MBEDTLS_ERR_NET_RECV_FAILED;
      if (!io->wait(POLLIN)) return MBEDTLS_ERR_NET_RECV_FAILED;
    }
  }
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether raw holds a whole request: the head and as many body bytes as its
// Content-Length names.
bool request_complete(const std::string &raw) {
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head;
  for (std::size_t i = 0; i < head_end; ++i) head += lower(raw[i]);
  std::size_t want = 0;
  std::size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) want = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return raw.size() >= head_end + 4 + want;
}

int write_all(mbedtls_ssl_context *ssl, const char *data, std::size_t len) {
  std::size_t sent = 0;
  while (sent < len) {
    int ret = mbedtls_ssl_write(ssl, reinterpret_cast<const unsigned char *>(data + sent), len - sent);
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (ret <= 0) return -1;
    sent += static_cast<std::size_t>(ret);
  }
  return 0;
}

}  // namespace

const TestPki &test_pki(KeyType key, bool self_signed, bool ip_in_certificate) {
  static std::mutex mutex;
  static std::map<std::tuple<int, bool, bool>, TestPki> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto k = std::make_tuple(static_cast<int>(key), self_signed, ip_in_certificate);
  auto it = made.find(k);
  if (it == made.end()) it = made.emplace(k, make_pki(key, self_signed, ip_in_certificate)).first;
  return it->second;
}

std::string http_answer(int status, const std::string &body, const std::string &extra_headers) {
  const char *reason = status == 200 ? "OK" : status == 201 ? "Created" : status == 404 ? "Not Found" : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

namespace {

// Each connection is served on a thread of its own, so the handshake that
// accepted a ticket or a cached session is the one running on this thread.
thread_local bool t_resumed = false;

int parse_ticket(void *ctx, mbedtls_ssl_session *session, unsigned char *buf, std::size_t len) {
  int ret = mbedtls_ssl_ticket_parse(ctx, session, buf, len);
  if (ret == 0) t_resumed = true;
  return ret;
}

int get_cached(void *ctx, unsigned char const *id, std::size_t id_len, mbedtls_ssl_session *session) {
  int ret = mbedtls_ssl_cache_get(ctx, id, id_len, session);
  if (ret == 0) t_resumed = true;
  return ret;
}

}  // namespace

// The listening side's TLS objects, shared by every connection (the
// generator, the ticket keys and the session cache lock themselves).
struct TlsTestServer::Tls {
  TestRng rng;
  mbedtls_x509_crt cert;
  TestKey key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_ticket_context tickets;
  mbedtls_ssl_cache_context cache;
  const TestPki *pki;

  Tls(const Options &o) {
    mbedtls_x509_crt_init(&cert);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_ticket_init(&tickets);
    mbedtls_ssl_cache_init(&cache);
    psa_crypto_init();  // TLS 1.3 on the server side needs it
    pki = &test_pki(o.key, o.self_signed, o.ip_in_certificate);
    check_mbedtls(mbedtls_x509_crt_parse(&cert, reinterpret_cast<const unsigned char *>(pki->server_cert.c_str()),
                                         pki->server_cert.size() + 1),
                  "server certificate");
    check_mbedtls(mbedtls_pk_parse_key(&key.ctx, reinterpret_cast<const unsigned char *>(pki->server_key.c_str()),
                                       pki->server_key.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random, &rng.drbg),
                  "server key");
    check_mbedtls(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  "server config");
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &rng.drbg);
    check_mbedtls(mbedtls_ssl_conf_own_cert(&conf, &cert, &key.ctx), "own certificate");
    if (o.tls_version == 12 || o.tls_version == 13) {
      auto v = o.tls_version == 12 ? MBEDTLS_SSL_VERSION_TLS1_2 : MBEDTLS_SSL_VERSION_TLS1_3;
      mbedtls_ssl_conf_min_tls_version(&conf, v);
      mbedtls_ssl_conf_max_tls_version(&conf, v);
    }
    if (o.resumption == Resumption::kTickets) {
      check_mbedtls(mbedtls_ssl_ticket_setup(&tickets, mbedtls_ctr_drbg_random, &rng.drbg, MBEDTLS_CIPHER_AES_256_GCM,
                                     86400),
            "ticket keys");
      mbedtls_ssl_conf_session_tickets_cb(&conf, mbedtls_ssl_ticket_write, parse_ticket, &tickets);
    } else if (o.resumption == Resumption::kSessionCache) {
      mbedtls_ssl_conf_session_cache(&conf, &cache, get_cached, mbedtls_ssl_cache_set);
    }
  }
  ~Tls() {
    mbedtls_ssl_config_free(&conf);
    mbedtls_ssl_cache_free(&cache);
    mbedtls_ssl_ticket_free(&tickets);
    mbedtls_x509_crt_free(&cert);
  }
  Tls(const Tls &) = delete;
  Tls &operator=(const Tls &) = delete;
};

TlsTestServer::TlsTestServer(Handler handler) : TlsTestServer(std::move(handler), Options{}) {}

TlsTestServer::TlsTestServer(Handler handler, Options options)
    : options_(options), handler_(std::move(handler)) {
  try {
    tls_ = std::make_unique<Tls>(options_);
  } catch (const std::exception &e) {
    error_ = e.what();
    return;
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    error_ = std::string("listen on 127.0.0.1 failed: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  if (stop_pipe_[1] >= 0) {
    char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
}

std::string TlsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

const std::string &TlsTestServer::ca_pem() const {
  static const std::string empty;
  return tls_ ? tls_->pki->ca_cert : empty;
}

void TlsTestServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void TlsTestServer::set_stray_text(const std::string &text) {
  std::lock_guard<std::mutex> lock(mutex_);
  stray_text_ = text;
}

void TlsTestServer::set_misbehaviour(Misbehaviour m, std::size_t cut_after) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviour_ = m;
  cut_after_ = cut_after;
}

void TlsTestServer::set_fault_picker(FaultPicker picker) {
  std::lock_guard<std::mutex> lock(mutex_);
  picker_ = std::move(picker);
}

std::vector<std::string> TlsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string TlsTestServer::last_request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.empty() ? std::string() : requests_.back();
}

void TlsTestServer::reap(bool all) {
  std::lock_guard<std::mutex> lock(workers_mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TlsTestServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each flight goes out at once
    ++connections_;
    reap(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(workers_mutex_);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void TlsTestServer::serve(int fd) {
  Handler handler;
  FaultPicker picker;
  Misbehaviour mode;
  std::size_t cut_after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
    picker = picker_;
    mode = misbehaviour_;
    cut_after = cut_after_;
  }
  ServerIo io{fd, stop_pipe_[0]};
  // Waits until the client leaves or the server stops, reading and dropping
  // whatever still comes.
  auto linger = [&io] {
    char sink[4096];
    while (io.wait(POLLIN)) {
      ssize_t n = ::recv(io.fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  };
  if (mode == Misbehaviour::kSilentBeforeHandshake) {
    linger();
    ::close(fd);
    return;
  }

  mbedtls_ssl_context ssl;
  mbedtls_ssl_init(&ssl);
  bool close_cleanly = true;
  [&] {
    if (mbedtls_ssl_setup(&ssl, &tls_->conf) != 0) return;
    mbedtls_ssl_set_bio(&ssl, &io, ServerIo::send_cb, ServerIo::recv_cb, nullptr);
    int ret;
    t_resumed = false;
    while ((ret = mbedtls_ssl_handshake(&ssl)) != 0)
      if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return;
    ++(t_resumed ? resumed_handshakes_ : full_handshakes_);
    if (mode == Misbehaviour::kCloseAfterHandshake) {
      close_cleanly = false;
      return;
    }

    const Misbehaviour connection_mode = mode;
    for (int served = 0;; ++served) {
      mode = connection_mode;
      // Another request on the same connection, while the client keeps it.
      if (served > 0 && options_.requests_per_connection != 0 && served >= options_.requests_per_connection) return;
      std::string raw;
      unsigned char buf[4096];
      while (!request_complete(raw)) {
        ret = mbedtls_ssl_read(&ssl, buf, sizeof buf);
        if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (ret <= 0) break;
        raw.append(reinterpret_cast<char *>(buf), static_cast<std::size_t>(ret));
      }
      if (served > 0 && raw.empty()) return;  // the client left
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(raw);
        // A later request on the connection meets the handler and fault
        // picker in force when it arrives, not when the previous one ended.
        if (served > 0) {
          handler = handler_;
          picker = picker_;
        }
      }
      if (picker) {
        Misbehaviour picked = picker(raw);
        if (picked == Misbehaviour::kSilentBeforeHandshake) picked = Misbehaviour::kCloseAfterHandshake;
        if (picked != Misbehaviour::kNone) mode = picked;
      }
      if (mode == Misbehaviour::kCloseAfterHandshake) {
        close_cleanly = false;
        return;
      }
      if (mode == Misbehaviour::kNeverAnswer) {
        close_cleanly = false;
        linger();
        return;
      }
      if (mode == Misbehaviour::kHugeAnswer) {
        close_cleanly = false;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHugeAnswerBytes) + "\r\n\r\n";
        if (write_all(&ssl, head.data(), head.size()) != 0) return;
        const std::string filler(16384, 'x');
        for (std::size_t sent = 0; sent < kHugeAnswerBytes; sent += filler.size())
          if (write_all(&ssl, filler.data(), filler.size()) != 0) return;
        return;
      }
      std::string answer;
      try {
        answer = handler ? handler(raw) : http_answer(200, "");
      } catch (const std::exception &e) {
        answer = http_answer(500, e.what());
      }
      if (mode == Misbehaviour::kDropAnswer) {
        close_cleanly = false;
        return;
      }
      if (mode == Misbehaviour::kCloseMidHeaders || mode == Misbehaviour::kCloseMidBody) {
        std::size_t head_end = answer.find("\r\n\r\n");
        if (head_end == std::string::npos) head_end = answer.size();
        cut_after = mode == Misbehaviour::kCloseMidHeaders
                        ? head_end / 2
                        : head_end + 4 + (answer.size() - std::min(answer.size(), head_end + 4)) / 2;
        mode = Misbehaviour::kCloseMidAnswer;
      }
      if (mode == Misbehaviour::kCloseMidAnswer) {
        if (answer.size() > cut_after) answer.resize(cut_after);
        write_all(&ssl, answer.data(), answer.size());
        close_cleanly = false;  // dropped without a close notification
        return;
      }
      if (mode == Misbehaviour::kTrickleAnswer) {
        close_cleanly = false;
        for (std::size_t i = 0; i < answer.size(); ++i)
          if (write_all(&ssl, answer.data() + i, 1) != 0 || !io.pause(kTrickleIntervalMs)) return;
        return;
      }
      std::string stray;
      if (mode == Misbehaviour::kStrayAfterAnswer) {
        std::lock_guard<std::mutex> lock(mutex_);
        stray = stray_text_;
      }
      // Corked, the answer's record leaves together with the stray one, or
      // with the close notification and the end of the stream after the
      // connection's last answer: the client sees either as soon as the
      // answer, never only after it has sent another request.
      const bool last = mode == Misbehaviour::kNone && options_.requests_per_connection != 0 &&
                        served + 1 >= options_.requests_per_connection;
      const int cork = !stray.empty() || last;
      if (cork) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
      if (write_all(&ssl, answer.data(), answer.size()) != 0) return;
      if (!stray.empty()) {
        if (write_all(&ssl, stray.data(), stray.size()) != 0) return;
        const int uncork = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
      }  // after the last answer, closing the socket sends what is corked
      if (mode == Misbehaviour::kKeepOpen) {
        close_cleanly = false;
        linger();
        return;
      }
      if (mode == Misbehaviour::kEndlessAnswer) {
        close_cleanly = false;
        const std::string filler(16384, 'x');
        while (write_all(&ssl, filler.data(), filler.size()) == 0) {
        }
        return;
      }
    }
  }();
  if (close_cleanly) mbedtls_ssl_close_notify(&ssl);
  mbedtls_ssl_free(&ssl);
  ::close(fd);
}

}  // namespace qvtest

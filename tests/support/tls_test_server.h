// SPDX-License-Identifier: Apache-2.0
// A scripted HTTPS server on 127.0.0.1 for tests and benchmarks. Its
// certificates are made in-process at start: a small test CA signs a server
// certificate for "localhost" and 127.0.0.1, so a client that trusts ca_pem()
// verifies it properly. Each connection is served on its own thread: the raw
// request (head and Content-Length body) is recorded, handed to the handler,
// and the handler's bytes are sent back as they are, then the connection is
// closed (or, with requests_per_connection, the next request is read). Misbehaviours replace the answer for misbehaving-peer tests, for
// every connection or, through a fault picker, for chosen requests only.
#ifndef QVACME_TESTS_SUPPORT_TLS_TEST_SERVER_H_
#define QVACME_TESTS_SUPPORT_TLS_TEST_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certs.h"

namespace qvtest {

// PEM texts of a test CA and of a server certificate for localhost and,
// unless ip_in_certificate is false, 127.0.0.1 (self_signed: the server
// certificate signs itself and ca_cert is that same certificate). Made once
// per process for each combination.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};
const TestPki &test_pki(KeyType key = KeyType::kEcP256, bool self_signed = false,
                        bool ip_in_certificate = true);

// "HTTP/1.1 <status> <reason>\r\n<headers>Content-Length: N\r\n\r\n<body>";
// extra_headers are whole lines, each ending in CR LF.
std::string http_answer(int status, const std::string &body, const std::string &extra_headers = "");

class TlsTestServer {
 public:
  // Raw request bytes in, raw response bytes out.
  using Handler = std::function<std::string(const std::string &raw_request)>;

  enum class Misbehaviour {
    kNone,
    kSilentBeforeHandshake,  // accepts the TCP connection, never speaks TLS
    kNeverAnswer,            // reads the request, then waits until shutdown
    kEndlessAnswer,          // sends the handler's bytes, then filler until the peer leaves
    kCloseMidAnswer,         // sends the first cut_after bytes, then drops the connection
    // Completes the handshake, then drops the connection without a byte of
    // answer (set for every connection it does not even read the request).
    kCloseAfterHandshake,
    kCloseMidHeaders,  // sends the first half of the answer's head, then drops
    kCloseMidBody,     // sends the head and half the body, then drops
    kHugeAnswer,       // announces and streams 64 MiB, or until the peer leaves
    kTrickleAnswer,    // sends the answer one byte every kTrickleIntervalMs
    kKeepOpen,         // sends the answer, then keeps the connection open until the peer leaves
    // Runs the handler, so that what the request asks for is done, then
    // drops the connection without a byte of its answer.
    kDropAnswer,
    // Sends the answer, then the stray text (set_stray_text) in a record of
    // its own, both in one TCP segment so that the stray bytes are there as
    // soon as the answer is, and goes on serving the connection.
    kStrayAfterAnswer,
  };
  static constexpr std::size_t kHugeAnswerBytes = 64u << 20;
  static constexpr int kTrickleIntervalMs = 20;

  // Chooses the misbehaviour for one request once it has been read; kNone
  // leaves the connection-wide setting in force. Too late for
  // kSilentBeforeHandshake, which then acts as kCloseAfterHandshake.
  using FaultPicker = std::function<Misbehaviour(const std::string &raw_request)>;

  // How the server lets a client resume a session: not at all, through
  // tickets (TLS 1.2 and 1.3), or through a session cache keyed by session
  // identifier (TLS 1.2 only; TLS 1.3 resumes through tickets alone).
  enum class Resumption { kNone, kTickets, kSessionCache };

  struct Options {
    KeyType key = KeyType::kEcP256;
    Resumption resumption = Resumption::kNone;
    bool self_signed = false;
    bool ip_in_certificate = true;  // false: the certificate names localhost only
    int tls_version = 0;  // 0: TLS 1.2 and 1.3; 12 or 13 pins that version
    uint16_t port = 0;    // 0: a free port
    // Requests served on one connection before the server closes it; 0:
    // as many as the client sends. Misbehaviours end the connection as
    // they do on the first request.
    int requests_per_connection = 1;
  };

  explicit TlsTestServer(Handler handler = nullptr);
  TlsTestServer(Handler handler, Options options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer &) = delete;
  TlsTestServer &operator=(const TlsTestServer &) = delete;

  // False when the server could not start (for instance, the port was taken);
  // error() says why.
  bool ok() const { return listen_fd_ >= 0; }
  const std::string &error() const { return error_; }
  uint16_t port() const { return port_; }
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const std::string &ca_pem() const;

  void set_handler(Handler handler);
  void set_misbehaviour(Misbehaviour m, std::size_t cut_after = 0);
  void set_fault_picker(FaultPicker picker);  // nullptr: none
  void set_stray_text(const std::string &text);

  std::vector<std::string> requests() const;
  std::string last_request() const;
  std::size_t connections() const { return connections_; }
  // Completed handshakes: full ones (certificate sent and signed for), and
  // resumed ones (a ticket or cached session accepted).
  std::size_t full_handshakes() const { return full_handshakes_; }
  std::size_t resumed_handshakes() const { return resumed_handshakes_; }

 private:
  struct Tls;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop();
  void serve(int fd);
  void reap(bool all);

  Options options_;
  std::string error_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once the server shuts down
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;

  mutable std::mutex mutex_;
  Handler handler_;
  Misbehaviour misbehaviour_ = Misbehaviour::kNone;
  std::size_t cut_after_ = 0;
  FaultPicker picker_;
  std::string stray_text_;
  std::vector<std::string> requests_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> full_handshakes_{0};
  std::atomic<std::size_t> resumed_handshakes_{0};
};

}  // namespace qvtest

#endif  // QVACME_TESTS_SUPPORT_TLS_TEST_SERVER_H_

// SPDX-License-Identifier: Apache-2.0
// A scripted HTTP proxy on 127.0.0.1 for the answers no real proxy here
// gives on demand: each connection's CONNECT head is read and recorded,
// then the script's bytes are sent (or nothing), and the connection is held
// or closed as the script says. It never tunnels.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class FakeProxy {
 public:
  enum class Then {
    kClose,    // close once the answer is sent
    kHold,     // keep the connection open, silent, until stop
    kEndless,  // go on sending the answer's last byte until the client leaves
  };
  FakeProxy(std::string answer, Then then);
  ~FakeProxy();
  FakeProxy(const FakeProxy &) = delete;
  FakeProxy &operator=(const FakeProxy &) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);

  std::string answer_;
  Then then_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace qvtest

// SPDX-License-Identifier: Apache-2.0
// A real HTTP proxy for tests: Debian's tinyproxy, run in the foreground on
// 127.0.0.1 with a configuration of the test's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

struct TinyproxyOptions {
  // "user:password" for Basic authentication; empty: none asked.
  std::string basic_auth;
  // Ports CONNECT may reach; empty: every port. Any other answers 403.
  std::vector<uint16_t> connect_ports;
};

class TinyproxyHarness {
 public:
  TinyproxyHarness() = default;
  ~TinyproxyHarness() { stop(); }
  TinyproxyHarness(const TinyproxyHarness&) = delete;
  TinyproxyHarness& operator=(const TinyproxyHarness&) = delete;

  // Writes the configuration into a temp dir, starts tinyproxy and waits
  // (at most ~10 s) until its port accepts. False (logs on stderr) if not.
  bool start(const TinyproxyOptions& options = {});
  void stop();

  uint16_t port() const { return port_; }
  // "http://[user:password@]127.0.0.1:PORT"
  std::string url(const std::string& credentials = "") const;
  // tinyproxy's log: one "Request (file descriptor N): CONNECT host:port HTTP/1.1"
  // line per tunnel asked for.
  std::string log_text() const;
  int count_log(const std::string& needle) const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

bool tinyproxy_available();

}  // namespace qvtest

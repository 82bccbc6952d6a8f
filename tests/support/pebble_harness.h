// SPDX-License-Identifier: Apache-2.0
// Runs the ACME test server Pebble and its mock DNS server pebble-challtestsrv
// on 127.0.0.1 for the duration of a test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct PebbleOptions {
  // When true Pebble rejects 30% of valid nonces with badNonce, else none.
  bool nonce_reject_30 = false;
  // External account keys, key identifier to base64url MAC key. When any are
  // given Pebble requires every new account to be bound to one of them.
  std::map<std::string, std::string> eab_keys;
};

// One Pebble plus one pebble-challtestsrv, on free ports of 127.0.0.1, with an
// HTTPS certificate for localhost/127.0.0.1 made by a throw-away test CA.
// Pebble resolves dns-01 TXT records only through the mock DNS server; it does
// not sleep before validating and never reuses authorizations.
class PebbleHarness {
 public:
  PebbleHarness() = default;
  ~PebbleHarness() { stop(); }
  PebbleHarness(const PebbleHarness&) = delete;
  PebbleHarness& operator=(const PebbleHarness&) = delete;

  // Creates the temp dir, CA and certificate, starts both servers and waits
  // (at most ~15 s) until all their ports accept. False (logs on stderr) if not.
  bool start(const PebbleOptions& options = {});
  // Stops both servers (SIGTERM, then SIGKILL) and removes the temp dir.
  // Set QVTEST_KEEP_PEBBLE=1 to keep the temp dir for inspection.
  void stop();

  // https://127.0.0.1:PORT/dir; the certificate also names localhost.
  std::string directory_url() const;
  uint16_t acme_port() const { return acme_port_; }
  // PEM file of the test CA that issued Pebble's HTTPS certificate.
  std::string ca_file() const;
  // UDP and TCP port of the mock DNS server on 127.0.0.1.
  uint16_t dns_port() const { return dns_port_; }

  // Adds/removes a TXT record at the mock DNS server ("_acme-challenge.a.test.",
  // trailing dot required). True when the management API answered 200.
  bool set_txt(const std::string& host_with_dot, const std::string& value);
  bool clear_txt(const std::string& host_with_dot);

  // PEM of the root that signs Pebble's issued certificates (new per start),
  // fetched from Pebble's HTTPS management API; empty on failure.
  std::string root_pem() const;

  // What Pebble's management API says of the certificate with that serial
  // (lower-case hex, as openssl prints it without leading zeros): its JSON,
  // {"Status":"Valid"|"Revoked","Reason":N,..}; empty on failure.
  std::string cert_status(const std::string& serial_hex) const;

  // Number of lines of Pebble's captured output that contain needle. Pebble
  // logs one "<METHOD> <path> -> calling handler()" line per ACME request.
  int count_log(const std::string& needle) const;
  // Pebble's whole captured output (for failure messages).
  std::string log_text() const;
  // Temp dir holding the CA, certificate, config and logs (until stop()).
  std::string tempdir() const { return dir_; }

 private:
  bool start_once(const PebbleOptions& options);
  bool post_management(const std::string& path, const std::string& json) const;
  void kill_children();

  std::string dir_;
  pid_t pebble_pid_ = -1;
  pid_t challtest_pid_ = -1;
  uint16_t acme_port_ = 0;
  uint16_t pebble_mgmt_port_ = 0;
  uint16_t dns_port_ = 0;
  uint16_t challtest_mgmt_port_ = 0;
};

// Whether pebble, pebble-challtestsrv (from QVACME_PEBBLE_DIR when that is
// set, else PATH), openssl and curl are installed; tests GTEST_SKIP() when not.
bool pebble_available();

// The challtestsrv arguments that make it serve plain DNS on address and
// nothing else, for the version whose -help text is help.
std::vector<std::string> challtestsrv_dns_flags(const std::string& help, const std::string& address);

// Helpers the harnesses of local servers share.
// A program in PATH (or a path as given) that may be run; empty when none.
std::string find_in_path(const std::string& name);
// Everything the child needs is built before fork, so the child only calls
// async-signal-safe functions (the test process may have threads).
struct Exec {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};
// Starts ex with stdin from /dev/null and stdout and stderr to out_fd; it
// dies with the test process. The pid, or -1.
pid_t spawn(const Exec& ex, int out_fd);
std::vector<std::string> current_env();
// Whether 127.0.0.1:port accepts a TCP connection.
bool tcp_port_open(uint16_t port);
// A port of 127.0.0.1 free when asked (and for UDP too with both_udp); 0 if none.
uint16_t free_port(bool both_udp);

// Runs argv[0] (searched in PATH) without a shell; output, when given, gets
// stdout and stderr. Returns the exit status, or -1 when it could not run.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace qvtest

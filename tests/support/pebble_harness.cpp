// SPDX-License-Identifier: Apache-2.0
#include "support/pebble_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qvtest {

std::string find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// pebble or pebble-challtestsrv: from QVACME_PEBBLE_DIR when that is set (an
// unpacked newer release, say), else from PATH.
std::string pebble_program(const std::string& name) {
  const char* dir = std::getenv("QVACME_PEBBLE_DIR");
  if (dir != nullptr && dir[0] != '\0') return find_in_path(std::string(dir) + "/" + name);
  return find_in_path(name);
}

pid_t spawn(const Exec& ex, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : ex.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : ex.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A crashed test must not leave servers behind holding ports.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execve(ex.path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(null_fd);
  return pid;
}

std::vector<std::string> current_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

bool tcp_port_open(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Binds port 0, reads the port and releases it; the server binds it a moment
// later (a small race, handled by retrying the start). With both_udp the port
// must also be free for UDP, as the DNS server listens on both.
uint16_t free_port(bool both_udp) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
    close(fd);
    if (port == 0) continue;
    if (!both_udp) return port;
    int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ufd < 0) return 0;
    bool ok = bind(ufd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(ufd);
    if (ok) return port;
  }
  return 0;
}

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Own openssl configuration, so the system one cannot add or alter extensions.
const char* const kOpensslConf =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = qvtest\n"
    "[ca_ext]\n"
    "basicConstraints = critical, CA:TRUE\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[srv_ext]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
    "authorityKeyIdentifier = keyid\n";

bool make_certificates(const std::string& dir) {
  const std::string conf = dir + "/openssl.cnf";
  if (!write_file(conf, kOpensslConf)) return false;
  std::string out;
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-config", conf, "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=qvtest CA",
       "-extensions", "ca_ext"},
      {"openssl", "req", "-config", conf, "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-set_serial", "1", "-days", "2", "-out", dir + "/cert.pem", "-extfile", conf, "-extensions", "srv_ext"},
  };
  for (const auto& step : steps) {
    if (run_command(step, &out) != 0) {
      std::fprintf(stderr, "pebble harness: %s %s failed:\n%s\n", step[0].c_str(), step[1].c_str(), out.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  Exec ex{find_in_path(argv[0]), argv, current_env()};
  if (ex.path.empty()) return -1;
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(ex, pipe_fd[1]);
  close(pipe_fd[1]);
  if (pid < 0) {
    close(pipe_fd[0]);
    return -1;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipe_fd[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool pebble_available() {
  for (const char* name : {"pebble", "pebble-challtestsrv"})
    if (pebble_program(name).empty()) return false;
  for (const char* name : {"openssl", "curl"})
    if (find_in_path(name).empty()) return false;
  return true;
}

std::vector<std::string> challtestsrv_dns_flags(const std::string& help, const std::string& address) {
  // Newer releases call the DNS listener -dnsserver (older ones -dns01) and
  // serve DNS over HTTPS on a fixed port unless -doh is empty.
  std::vector<std::string> flags{help.find("-dnsserver") != std::string::npos ? "-dnsserver" : "-dns01", address};
  if (help.find("-doh ") != std::string::npos) flags.insert(flags.end(), {"-doh", ""});
  return flags;
}

bool PebbleHarness::start(const PebbleOptions& options) {
  stop();
  // A port taken between our probe and the server's bind makes the server
  // exit at once; a fresh set of ports fixes that.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start_once(options)) return true;
    std::fprintf(stderr, "pebble harness: start attempt %d failed\n--- pebble:\n%s\n--- challtestsrv:\n%s\n",
                 attempt + 1, log_text().c_str(), read_file(dir_ + "/challtestsrv.log").c_str());
    stop();
  }
  return false;
}

bool PebbleHarness::start_once(const PebbleOptions& options) {
  std::string base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  std::string templ = base + "/qvpebble-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return false;
  dir_ = templ;
  if (!make_certificates(dir_)) return false;

  acme_port_ = free_port(false);
  pebble_mgmt_port_ = free_port(false);
  dns_port_ = free_port(true);
  challtest_mgmt_port_ = free_port(false);
  if (acme_port_ == 0 || pebble_mgmt_port_ == 0 || dns_port_ == 0 || challtest_mgmt_port_ == 0) return false;

  const std::string lo = "127.0.0.1:";
  // httpPort/tlsPort only matter for http-01 and tls-alpn-01, which we never use.
  std::string config = "{\"pebble\":{\"listenAddress\":\"" + lo + std::to_string(acme_port_) +
                       "\",\"managementListenAddress\":\"" + lo + std::to_string(pebble_mgmt_port_) +
                       "\",\"certificate\":\"" + dir_ + "/cert.pem\",\"privateKey\":\"" + dir_ +
                       "/key.pem\",\"httpPort\":5002,\"tlsPort\":5001,\"ocspResponderURL\":\"\","
                       "\"externalAccountBindingRequired\":" +
                       (options.eab_keys.empty() ? "false" : "true");
  if (!options.eab_keys.empty()) {
    config += ",\"externalAccountMACKeys\":{";
    for (const auto& [kid, key] : options.eab_keys)
      config += (config.back() == '{' ? "\"" : ",\"") + json_escape(kid) + "\":\"" + json_escape(key) + "\"";
    config += "}";
  }
  config += "}}\n";
  if (!write_file(dir_ + "/pebble-config.json", config)) return false;

  std::vector<std::string> env;
  for (auto& e : current_env())
    if (e.rfind("PEBBLE_", 0) != 0) env.push_back(e);
  std::vector<std::string> pebble_env = env;
  pebble_env.push_back("PEBBLE_VA_NOSLEEP=1");
  pebble_env.push_back(std::string("PEBBLE_WFE_NONCEREJECT=") + (options.nonce_reject_30 ? "30" : "0"));
  pebble_env.push_back("PEBBLE_AUTHZREUSE=0");

  const std::string challtest_path = pebble_program("pebble-challtestsrv");
  std::string help;
  if (challtest_path.empty() || (run_command({challtest_path, "-help"}, &help), help.empty())) return false;
  Exec challtest{challtest_path, challtestsrv_dns_flags(help, lo + std::to_string(dns_port_)), env};
  challtest.args.insert(challtest.args.begin(), "pebble-challtestsrv");
  const std::vector<std::string> rest{"-management", lo + std::to_string(challtest_mgmt_port_), "-http01", "",
                                      "-https01", "", "-tlsalpn01", ""};
  challtest.args.insert(challtest.args.end(), rest.begin(), rest.end());
  Exec pebble{pebble_program("pebble"),
              {"pebble", "-config", dir_ + "/pebble-config.json", "-dnsserver", lo + std::to_string(dns_port_)},
              pebble_env};
  if (challtest.path.empty() || pebble.path.empty()) return false;

  int cfd = open((dir_ + "/challtestsrv.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pfd = open((dir_ + "/pebble.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (cfd >= 0) challtest_pid_ = spawn(challtest, cfd);
  if (pfd >= 0) pebble_pid_ = spawn(pebble, pfd);
  if (cfd >= 0) close(cfd);
  if (pfd >= 0) close(pfd);
  if (challtest_pid_ < 0 || pebble_pid_ < 0) return false;

  const uint16_t ports[] = {acme_port_, pebble_mgmt_port_, dns_port_, challtest_mgmt_port_};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  size_t ready = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (pid_t* pid : {&pebble_pid_, &challtest_pid_}) {
      int status = 0;
      if (waitpid(*pid, &status, WNOHANG) == *pid) {
        *pid = -1;
        return false;
      }
    }
    while (ready < 4 && tcp_port_open(ports[ready])) ++ready;
    if (ready == 4) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "pebble harness: servers did not open their ports within 15 s\n");
  return false;
}

void PebbleHarness::kill_children() {
  pid_t* pids[] = {&pebble_pid_, &challtest_pid_};
  for (pid_t* pid : pids)
    if (*pid > 0) kill(*pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (pid_t* pid : pids) {
    while (*pid > 0) {
      int status = 0;
      pid_t r = waitpid(*pid, &status, WNOHANG);
      if (r == *pid || (r < 0 && errno != EINTR)) {
        *pid = -1;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        kill(*pid, SIGKILL);
        while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        *pid = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
}

void PebbleHarness::stop() {
  kill_children();
  if (!dir_.empty()) {
    const char* keep = std::getenv("QVTEST_KEEP_PEBBLE");
    if (keep == nullptr || std::strcmp(keep, "1") != 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::fprintf(stderr, "pebble harness: kept %s\n", dir_.c_str());
    }
    dir_.clear();
  }
  acme_port_ = pebble_mgmt_port_ = dns_port_ = challtest_mgmt_port_ = 0;
}

std::string PebbleHarness::directory_url() const {
  return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir";
}

std::string PebbleHarness::ca_file() const { return dir_ + "/ca.pem"; }

bool PebbleHarness::post_management(const std::string& path, const std::string& json) const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(challtest_mgmt_port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(challtest_mgmt_port_) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                    "\r\nConnection: close\r\n\r\n" + json;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // The status line is all we need: "HTTP/1.1 200 OK".
  std::string resp;
  char buf[512];
  while (resp.find("\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return resp.rfind("HTTP/1.", 0) == 0 && resp.size() >= 12 && resp.compare(9, 3, "200") == 0;
}

bool PebbleHarness::set_txt(const std::string& host_with_dot, const std::string& value) {
  return post_management("/set-txt",
                         "{\"host\":\"" + json_escape(host_with_dot) + "\",\"value\":\"" + json_escape(value) + "\"}");
}

bool PebbleHarness::clear_txt(const std::string& host_with_dot) {
  return post_management("/clear-txt", "{\"host\":\"" + json_escape(host_with_dot) + "\"}");
}

std::string PebbleHarness::root_pem() const {
  std::string out;
  int rc = run_command({"curl", "-sS", "--fail", "--max-time", "10", "--cacert", ca_file(),
                        "https://127.0.0.1:" + std::to_string(pebble_mgmt_port_) + "/roots/0"},
                       &out);
  return rc == 0 ? out : std::string();
}

std::string PebbleHarness::cert_status(const std::string& serial_hex) const {
  std::string out;
  int rc = run_command({"curl", "-sS", "--fail", "--max-time", "10", "--cacert", ca_file(),
                        "https://127.0.0.1:" + std::to_string(pebble_mgmt_port_) +
                            "/cert-status-by-serial/" + serial_hex},
                       &out);
  return rc == 0 ? out : std::string();
}

std::string PebbleHarness::log_text() const { return dir_.empty() ? "" : read_file(dir_ + "/pebble.log"); }

int PebbleHarness::count_log(const std::string& needle) const {
  std::stringstream ss(log_text());
  std::string line;
  int count = 0;
  while (std::getline(ss, line))
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

}  // namespace qvtest

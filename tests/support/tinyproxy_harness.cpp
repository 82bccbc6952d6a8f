// SPDX-License-Identifier: Apache-2.0
#include "support/tinyproxy_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pebble_harness.h"

namespace qvtest {

bool tinyproxy_available() { return !find_in_path("tinyproxy").empty(); }

bool TinyproxyHarness::start(const TinyproxyOptions& options) {
  char tmpl[] = "/tmp/qvtest-tinyproxy-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir_ = tmpl;
  // tinyproxy started by root drops to its User; the log must stay writable.
  chmod(dir_.c_str(), 0777);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port(false);
    std::ostringstream conf;
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
         << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Info\n"
         << "PidFile \"" << dir_ << "/tinyproxy.pid\"\n";
    if (getuid() == 0) conf << "User nobody\nGroup nogroup\n";
    if (!options.basic_auth.empty()) {
      const auto colon = options.basic_auth.find(':');
      conf << "BasicAuth " << options.basic_auth.substr(0, colon) << " " << options.basic_auth.substr(colon + 1)
           << "\n";
    }
    for (uint16_t p : options.connect_ports) conf << "ConnectPort " << p << "\n";
    std::ofstream(dir_ + "/tinyproxy.conf") << conf.str();
    const int out = open((dir_ + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    pid_ = spawn({find_in_path("tinyproxy"), {"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, current_env()},
                 out);
    close(out);
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // lost the port to someone else, or a bad configuration: try again
      }
      if (tcp_port_open(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::ifstream f(dir_ + "/stdout.log");
  std::stringstream ss;
  ss << f.rdbuf();
  std::fprintf(stderr, "tinyproxy harness: tinyproxy did not start: %s\n", ss.str().c_str());
  return false;
}

void TinyproxyHarness::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "tinyproxy harness: could not remove %s\n", dir_.c_str());
    dir_.clear();
  }
}

std::string TinyproxyHarness::url(const std::string& credentials) const {
  return "http://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::string TinyproxyHarness::log_text() const {
  std::ifstream f(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int TinyproxyHarness::count_log(const std::string& needle) const {
  const std::string text = log_text();
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace qvtest

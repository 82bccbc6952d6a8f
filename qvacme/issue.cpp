#include "issue.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "acme_json.h"
#include "hook.h"
#include "quivarel-acme.h"

namespace qvacme {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

// A signal ends the run at the next step instead of killing the process, so
// records already published are still cleaned up.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~SignalGuard() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction old_[kCount] {};
};

std::string count_of(size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

int seconds_since(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

class Issuance {
 public:
  explicit Issuance(const IssueOptions& options) : o_(options) {}
  ~Issuance() { cleanup_all(); }
  Issuance(const Issuance&) = delete;
  Issuance& operator=(const Issuance&) = delete;

  int run() {
    bool ok = order() && present_all() && wait_until_visible() && validate();
    cleanup_all();
    ok = ok && finalize();
    if (!ok) {
      const char* error = acme_last_error();
      std::fprintf(stderr, "qvacme: %s\n", *error ? error : "failed");
    }
    if (o_.json) std::printf("%s\n", acme_status());
    return ok ? 0 : 1;
  }

 private:
  __attribute__((format(printf, 2, 3))) void progress(const char* format, ...) const {
    if (o_.quiet) return;
    std::va_list ap;
    va_start(ap, format);
    std::fputs("qvacme: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
  }

  // Our own failures go into the library's error text, so stderr and the
  // status document tell the same story whichever side failed.
  static bool fail(const std::string& message) {
    acme_set_error("%s", message.c_str());
    return false;
  }

  static bool interrupted() {
    if (g_signal == 0) return false;
    return !fail("interrupted by signal " + std::to_string(g_signal));
  }

  bool order() {
    if (interrupted()) return false;
    progress("directory %s", o_.directory_url.c_str());
    if (acme_init(config_json(o_).c_str()) != 0) return false;
    std::string names;
    for (const auto& d : o_.domains) names += (names.empty() ? "" : ", ") + d;
    progress("ordering %s", names.c_str());
    if (acme_order(order_json(o_.domains).c_str()) != 0) return false;
    std::vector<Challenge> all;
    if (!parse_challenges(acme_get_dns_challenges(), all)) return fail("the challenge list is not readable");
    // An authorization the authority already holds as valid needs no record.
    for (const auto& c : all) {
      if (c.status == "valid") continue;
      if (c.txt_name.empty() || c.txt_value.empty()) return fail("no TXT record to publish for " + c.domain);
      records_.push_back(c);
    }
    progress("%s, %s to publish", count_of(all.size(), "authorization").c_str(),
             count_of(records_.size(), "record").c_str());
    return true;
  }

  bool present_all() {
    for (const auto& r : records_) {
      if (interrupted()) return false;
      const std::vector<std::string> args = {"present", r.txt_name + ".", r.txt_value};
      progress("present %s. for %s", r.txt_name.c_str(), r.domain.c_str());
      const HookResult h = run_hook(o_.dns_hook, args);
      // A hook that ran may have published something even when it failed.
      if (h.started) presented_.push_back(r);
      if (!h.ok()) return fail("dns hook " + describe_failure(o_.dns_hook, args, h));
    }
    return true;
  }

  bool wait_until_visible() {
    if (records_.empty()) return true;
    if (o_.skip_propagation_check) {
      progress("propagation check skipped");
      return true;
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o_.propagation_timeout);
    for (;;) {
      if (interrupted()) return false;
      std::vector<Challenge> seen;
      if (!parse_challenges(acme_check_dns(), seen)) return fail("the DNS check result is not readable");
      std::string missing;
      size_t visible = 0;
      for (const auto& r : records_) {
        const bool found = std::any_of(seen.begin(), seen.end(), [&](const Challenge& s) {
          return s.found && s.txt_name == r.txt_name && s.txt_value == r.txt_value;
        });
        if (found)
          ++visible;
        else
          missing += (missing.empty() ? "" : ", ") + r.txt_name;
      }
      const int waited = seconds_since(start);
      progress("DNS: %zu of %s visible after %d s", visible, count_of(records_.size(), "record").c_str(),
               waited);
      if (visible == records_.size()) return true;
      const auto now = Clock::now();
      if (now >= deadline)
        return fail("DNS records not visible after " + std::to_string(waited) + " s (" +
                    std::to_string(visible) + " of " + std::to_string(records_.size()) + "): " + missing);
      // A signal cuts this sleep short; the loop then notices it.
      const auto pause =
          std::min<Clock::duration>(std::chrono::seconds(o_.propagation_interval), deadline - now);
      std::this_thread::sleep_for(pause);
    }
  }

  bool validate() {
    if (interrupted()) return false;
    progress("validating %s", count_of(records_.size(), "authorization").c_str());
    const auto start = Clock::now();
    if (acme_validate() != 0) return false;
    progress("validated after %d s", seconds_since(start));
    return true;
  }

  bool finalize() {
    if (interrupted()) return false;
    progress("finalizing");
    const auto start = Clock::now();
    if (acme_finalize() != 0) return false;
    const std::string dir = o_.storage_dir ? *o_.storage_dir : ".";
    progress("issued after %d s", seconds_since(start));
    progress("certificate chain: %s/certificate.pem", dir.c_str());
    progress("private key: %s/private.key", dir.c_str());
    return true;
  }

  // Every presented record, whatever happened before. A failed cleanup is
  // worth a warning but does not undo an issued certificate.
  void cleanup_all() {
    for (const auto& r : presented_) {
      const std::vector<std::string> args = {"cleanup", r.txt_name + ".", r.txt_value};
      progress("cleanup %s.", r.txt_name.c_str());
      const HookResult h = run_hook(o_.dns_hook, args);
      if (!h.ok())
        std::fprintf(stderr, "qvacme: warning: dns hook %s\n",
                     describe_failure(o_.dns_hook, args, h).c_str());
    }
    presented_.clear();
  }

  const IssueOptions& o_;
  std::vector<Challenge> records_;    // the records that need publishing
  std::vector<Challenge> presented_;  // those whose present hook ran
};

}  // namespace

int run_issue(const IssueOptions& options) {
  SignalGuard signals;
  Issuance issuance(options);
  return issuance.run();
}

}  // namespace qvacme

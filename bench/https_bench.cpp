// SPDX-License-Identifier: Apache-2.0
// CPU per request and requests per second of quivarel::https_request against
// the local TLS test server, side by side with curl fetching the same URL
// the same way: one process, a fresh connection per URL, TLS 1.3 on both.
// Two server set-ups: one that keeps no sessions (a full handshake per
// request), and one that issues tickets (every request after the first
// resumes: ours through its session cache, curl through its own).
//
// The client's CPU is its own thread's (the server runs on other threads);
// curl's is the child process's, from wait4.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/https_client.h"
// The local TLS test server, from the test support library.
#include "support/tls_test_server.h"

namespace {

// An answer about the size of an ACME directory.
const std::string kBody = [] {
  std::string b = "{\"newNonce\":\"https://127.0.0.1/nonce\",\"newAccount\":\"https://127.0.0.1/acct\"";
  while (b.size() < 700) b += ",\"k" + std::to_string(b.size()) + "\":\"https://127.0.0.1/some/resource\"";
  return b + "}";
}();

struct Setup {
  qvtest::TlsTestServer server;
  std::string url;
  std::string ca_file;

  static qvtest::TlsTestServer::Options options(qvtest::KeyType key, bool tickets) {
    qvtest::TlsTestServer::Options o;
    o.key = key;
    o.tls_version = 13;
    o.resumption = tickets ? qvtest::TlsTestServer::Resumption::kTickets : qvtest::TlsTestServer::Resumption::kNone;
    return o;
  }
  Setup(qvtest::KeyType key, bool tickets)
      : server([](const std::string &) { return qvtest::http_answer(200, kBody); }, options(key, tickets)) {
    if (!server.ok()) {
      std::fprintf(stderr, "test server: %s\n", server.error().c_str());
      std::exit(1);
    }
    url = server.base_url() + "/dir";
    char path[] = "/tmp/qvacme-bench-ca-XXXXXX";
    int fd = ::mkstemp(path);
    ::close(fd);
    ca_file = path;
    std::ofstream(ca_file) << server.ca_pem();
  }
  ~Setup() { std::remove(ca_file.c_str()); }
};

// key 0: the server's certificates are ECDSA P-256; 1: RSA 2048.
// resume 0: the server keeps no sessions; 1: it issues tickets.
Setup &setup(int64_t key, int64_t resume) {
  static Setup ec(qvtest::KeyType::kEcP256, false);
  static Setup rsa(qvtest::KeyType::kRsa2048, false);
  static Setup ec_tickets(qvtest::KeyType::kEcP256, true);
  static Setup rsa_tickets(qvtest::KeyType::kRsa2048, true);
  if (resume) return key == 0 ? ec_tickets : rsa_tickets;
  return key == 0 ? ec : rsa;
}

const char *key_name(int64_t key) { return key == 0 ? "ECDSA P-256" : "RSA 2048"; }
const char *mode_name(int64_t resume) { return resume ? "resumed" : "full handshake"; }

// Handshakes the server completed during one benchmark, full and resumed.
struct HandshakeCount {
  const qvtest::TlsTestServer &server;
  std::size_t full0 = server.full_handshakes();
  std::size_t resumed0 = server.resumed_handshakes();
  void report(benchmark::State &state) const {
    state.counters["full_handshakes"] = static_cast<double>(server.full_handshakes() - full0);
    state.counters["resumed"] = static_cast<double>(server.resumed_handshakes() - resumed0);
  }
};

double thread_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU per request of each run with its iteration count, by [key][resume].
// Google Benchmark first makes short runs to size the real ones; the
// medians at the end take only the runs of the largest size (the repetitions).
using Runs = std::vector<std::pair<int64_t, double>>;
Runs g_ours_cpu_us[2][2];
Runs g_curl_cpu_us[2][2];

double median_of_largest(const Runs &runs) {
  int64_t most = 0;
  for (const auto &r : runs) most = std::max(most, r.first);
  std::vector<double> v;
  for (const auto &r : runs)
    if (r.first == most) v.push_back(r.second);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_HttpsRequest(benchmark::State &state) {
  const int64_t key = state.range(0), resume = state.range(1);
  Setup &s = setup(key, resume);
  // New anchors drop every kept session: each run starts with a full handshake.
  quivarel::set_trust_anchors_pem(s.server.ca_pem().data(), s.server.ca_pem().size());
  HandshakeCount count{s.server};
  std::size_t requests = 0;
  double cpu0 = thread_cpu_seconds();
  for (auto _ : state) {
    acme_http_response resp;
    // With tickets, the library's session cache (asked for as by the
    // "reuse_connections" member; the server closes every connection).
    if (quivarel::https_request("GET", s.url.c_str(), nullptr, nullptr, 0, &resp, nullptr,
                                quivarel::persist_if(resume != 0)) != 0 ||
        resp.status != 200 || resp.body_len != kBody.size()) {
      state.SkipWithError(quivarel::g_err);
      break;
    }
    std::free(resp.body);
    ++requests;
  }
  double cpu = thread_cpu_seconds() - cpu0;
  if (!requests) return;
  g_ours_cpu_us[key][resume].emplace_back(state.iterations(), cpu * 1e6 / requests);
  state.counters["cpu_us_per_req"] = cpu * 1e6 / requests;
  count.report(state);
  state.SetLabel(std::string(key_name(key)) + ", " + mode_name(resume));
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

// One curl process fetching the URL state.range(2) times per iteration;
// without resumption it is told to keep no sessions either.
void BM_Curl(benchmark::State &state) {
  const int64_t key = state.range(0), resume = state.range(1);
  Setup &s = setup(key, resume);
  HandshakeCount count{s.server};
  const int n = static_cast<int>(state.range(2));
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Connection: close", "--tlsv1.3",
                                   "--cacert", s.ca_file};
  if (!resume) args.push_back("--no-sessionid");
  for (int i = 0; i < n; ++i) args.push_back(s.url);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  double cpu = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      // -o applies to the first URL only; the other bodies go to stdout.
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::execvp("curl", argv.data());
      ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    cpu += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    requests += static_cast<std::size_t>(n);
  }
  if (!requests) return;
  g_curl_cpu_us[key][resume].emplace_back(state.iterations(), cpu * 1e6 / requests);
  state.counters["cpu_us_per_req"] = cpu * 1e6 / requests;
  count.report(state);
  state.SetLabel(std::string(key_name(key)) + ", " + mode_name(resume));
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

// Real time for the rate (the CPU column stays this thread's CPU time).
BENCHMARK(BM_HttpsRequest)
    ->ArgNames({"rsa", "resume"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_Curl)
    ->ArgNames({"rsa", "resume", "urls"})
    ->ArgsProduct({{0, 1}, {0, 1}, {200}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Medians over the repetitions of each benchmark.
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < 2; ++k) {
      const double ours = median_of_largest(g_ours_cpu_us[k][r]), curl = median_of_largest(g_curl_cpu_us[k][r]);
      if (ours > 0 && curl > 0)
        std::printf("%s server, %s: CPU per request https_request %.0f us, curl %.0f us, ratio %.2f\n",
                    key_name(k), mode_name(r), ours, curl, ours / curl);
    }
  }
  return 0;
}

// CPU per request and requests per second of quivarel::https_request against
// the local TLS test server, side by side with curl fetching the same URL
// the same way: one process, a fresh connection and full handshake per URL,
// TLS 1.3 on both (the server offers nothing else and keeps no sessions).
//
// The client's CPU is its own thread's (the server runs on other threads);
// curl's is the child process's, from wait4.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/https_client.h"
// The benchmarks link only the library, so the test server is compiled in
// here (replace by the header once the bench links the test support library).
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

  static qvtest::TlsTestServer::Options options(qvtest::KeyType key) {
    qvtest::TlsTestServer::Options o;
    o.key = key;
    o.tls_version = 13;
    return o;
  }
  explicit Setup(qvtest::KeyType key)
      : server([](const std::string &) { return qvtest::http_answer(200, kBody); }, options(key)) {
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

// Argument 0: the server's certificates are ECDSA P-256; 1: RSA 2048.
Setup &setup(int64_t key) {
  static Setup ec(qvtest::KeyType::kEcP256);
  static Setup rsa(qvtest::KeyType::kRsa2048);
  return key == 0 ? ec : rsa;
}

const char *key_name(int64_t key) { return key == 0 ? "ECDSA P-256" : "RSA 2048"; }

double thread_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double g_ours_cpu_us[2];
double g_curl_cpu_us[2];

void BM_HttpsRequest(benchmark::State &state) {
  Setup &s = setup(state.range(0));
  quivarel::set_trust_anchors_pem(s.server.ca_pem().data(), s.server.ca_pem().size());
  std::size_t requests = 0;
  double cpu0 = thread_cpu_seconds();
  for (auto _ : state) {
    acme_http_response resp;
    if (quivarel::https_request("GET", s.url.c_str(), nullptr, nullptr, 0, &resp) != 0 || resp.status != 200 ||
        resp.body_len != kBody.size()) {
      state.SkipWithError(quivarel::g_err);
      break;
    }
    std::free(resp.body);
    ++requests;
  }
  double cpu = thread_cpu_seconds() - cpu0;
  if (!requests) return;
  g_ours_cpu_us[state.range(0)] = cpu * 1e6 / requests;
  state.counters["cpu_us_per_req"] = g_ours_cpu_us[state.range(0)];
  state.SetLabel(key_name(state.range(0)));
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

// One curl process fetching the URL state.range(1) times per iteration.
void BM_Curl(benchmark::State &state) {
  Setup &s = setup(state.range(0));
  const int n = static_cast<int>(state.range(1));
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Connection: close", "--no-sessionid",
                                   "--tlsv1.3", "--cacert", s.ca_file};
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
  g_curl_cpu_us[state.range(0)] = cpu * 1e6 / requests;
  state.counters["cpu_us_per_req"] = g_curl_cpu_us[state.range(0)];
  state.SetLabel(key_name(state.range(0)));
  state.SetItemsProcessed(static_cast<int64_t>(requests));
}

// Real time for the rate (the CPU column stays this thread's CPU time).
BENCHMARK(BM_HttpsRequest)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Curl)
    ->ArgNames({"rsa", "urls"})
    ->Args({0, 200})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int k = 0; k < 2; ++k)
    if (g_ours_cpu_us[k] > 0 && g_curl_cpu_us[k] > 0)
      std::printf("%s server: CPU per request https_request %.0f us, curl %.0f us, ratio %.2f\n", key_name(k),
                  g_ours_cpu_us[k], g_curl_cpu_us[k], g_ours_cpu_us[k] / g_curl_cpu_us[k]);
  return 0;
}

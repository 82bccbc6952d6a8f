// SPDX-License-Identifier: Apache-2.0
// The two encodings on the request path, each side by side with a yardstick
// in the same run:
//  - tokenizing an order and an authorization document plus the three member
//    lookups the library makes on each, against Debian's libjsmn with the
//    same token capacity and the same lookup rule;
//  - unpadded base64url, against Mbed TLS's base64 encoder followed by the
//    translation to the URL alphabet.
#include <benchmark/benchmark.h>
#include <mbedtls/base64.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/json_tokenizer.h"
#include "base/b64url.h"

// The yardstick tokenizer, compiled into this file only; parent links make
// its tokens carry what the lookup needs.
#define JSMN_STATIC
#define JSMN_PARENT_LINKS
#include <jsmn.h>

namespace {

// Shaped like the local test server's answers, with its indentation.
const char kOrder[] = R"({
   "status": "pending",
   "expires": "2025-06-12T09:41:27Z",
   "identifiers": [
      {
         "type": "dns",
         "value": "example.test"
      },
      {
         "type": "dns",
         "value": "www.example.test"
      },
      {
         "type": "dns",
         "value": "mail.example.test"
      }
   ],
   "finalize": "https://127.0.0.1:14000/finalize-order/Qm2aX0tP7vKcB8yRf3LzJ1uWdE5hN9sGoTiYp4MbVnA",
   "authorizations": [
      "https://127.0.0.1:14000/authZ/7fKq2LmZ0xRwT9bVcY3nH8sJdA1gU5pEoW6iQ4yBtNe",
      "https://127.0.0.1:14000/authZ/Hc5vNp0Wq8rLb2ZyX7mD4kT1sFg9jA3uEo6iR5wBnMe",
      "https://127.0.0.1:14000/authZ/Xa1Ls9dPq4Wc7Tb2Nv0Kz5Ry8Hm3Gf6Jo1Eu4Ii7YpBs"
   ]
})";

const char kAuthz[] = R"({
   "status": "pending",
   "identifier": {
      "type": "dns",
      "value": "www.example.test"
   },
   "challenges": [
      {
         "type": "http-01",
         "url": "https://127.0.0.1:14000/chalZ/Rk3pWm8Qx1Lb5TzV0cN7yH2sJd9gA4uEo6iF1tBnMq",
         "token": "d8Gm2xQw5LpZ0tR7vB3kY9nHc1sJ4aF6uE8oT2iW5yN",
         "status": "pending"
      },
      {
         "type": "dns-01",
         "url": "https://127.0.0.1:14000/chalZ/Tb6nVq1Wm9Lc4ZxR2pK8yH5sJd0gA3uEo7iF2tBnMw",
         "token": "Kq7Lz0xPw3Rm9Tb5Vc1Nn8yH2sJd4gA6uEo3iF7tBwQ",
         "status": "pending"
      },
      {
         "type": "tls-alpn-01",
         "url": "https://127.0.0.1:14000/chalZ/Ym4cXr7Qp2Lw8Tb1Vn5Kz0yH9sJd3gA6uEo2iF5tBnMr",
         "token": "Pz2Wq9Lm5Xr1Tb7Vc3Nk0yH8sJd6gA4uEo9iF1tBnQe",
         "status": "pending"
      }
   ],
   "expires": "2025-06-12T09:41:27Z"
})";

// The capacity the library gives both documents.
constexpr unsigned kTokens = 512;

struct Doc {
  const char *text;
  std::size_t len;
  const char *keys[3];  // the members the library reads from it
};

const Doc kDocs[] = {
    {kOrder, sizeof kOrder - 1, {"status", "finalize", "authorizations"}},
    {kAuthz, sizeof kAuthz - 1, {"identifier", "status", "challenges"}},
};

// The library's lookup rule over libjsmn's tokens: the value after the first
// string token whose parent is the root and whose text is the key.
int jsmn_find(const char *js, const jsmntok_t *t, int count, std::string_view key) {
  for (int i = 1; i < count; i++) {
    if (t[i].type == JSMN_STRING && t[i].parent == 0 &&
        (std::size_t)(t[i].end - t[i].start) == key.size() &&
        std::memcmp(js + t[i].start, key.data(), key.size()) == 0)
      return i + 1 < count ? i + 1 : -1;
  }
  return -1;
}

void BM_Json_Ours(benchmark::State &state) {
  const Doc &d = kDocs[state.range(0)];
  static quivarel::json_token tokens[kTokens];
  for (auto _ : state) {
    quivarel::json_parser p;
    quivarel::json_reset(&p);
    int n = quivarel::jsmn_parse(&p, d.text, d.len, tokens, kTokens);
    int sum = n;
    for (const char *k : d.keys) sum += quivarel::json_find(d.text, tokens, n, 0, k);
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.len);
}

void BM_Json_Libjsmn(benchmark::State &state) {
  const Doc &d = kDocs[state.range(0)];
  static jsmntok_t tokens[kTokens];
  for (auto _ : state) {
    jsmn_parser p;
    jsmn_init(&p);
    int n = jsmn_parse(&p, d.text, d.len, tokens, kTokens);
    int sum = n;
    for (const char *k : d.keys) sum += jsmn_find(d.text, tokens, n, k);
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.len);
}

// The two type codings differ; compare kinds.
int kind(int ours) {
  switch (ours) {
    case quivarel::JSON_OBJECT: return JSMN_OBJECT;
    case quivarel::JSON_ARRAY: return JSMN_ARRAY;
    case quivarel::JSON_STRING: return JSMN_STRING;
    default: return JSMN_PRIMITIVE;
  }
}

// Both tokenizers must agree on the documents, or the comparison is void.
bool same_tokens() {
  for (const Doc &d : kDocs) {
    static quivarel::json_token a[kTokens];
    static jsmntok_t b[kTokens];
    quivarel::json_parser pa;
    quivarel::json_reset(&pa);
    jsmn_parser pb;
    jsmn_init(&pb);
    int na = quivarel::jsmn_parse(&pa, d.text, d.len, a, kTokens);
    int nb = jsmn_parse(&pb, d.text, d.len, b, kTokens);
    if (na < 10 || na != nb) return false;
    for (int i = 0; i < na; i++)
      if (kind(a[i].type) != (int)b[i].type || a[i].start != b[i].start || a[i].end != b[i].end ||
          a[i].size != b[i].size || a[i].parent != b[i].parent)
        return false;
    for (const char *k : d.keys)
      if (quivarel::json_find(d.text, a, na, 0, k) < 0 ||
          quivarel::json_find(d.text, a, na, 0, k) != jsmn_find(d.text, b, nb, k))
        return false;
  }
  return true;
}

std::vector<unsigned char> input(std::size_t n) {
  std::vector<unsigned char> v(n);
  std::uint32_t x = 2463534242u;  // fixed xorshift seed: the same bytes every run
  for (auto &c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = (unsigned char)x;
  }
  return v;
}

void BM_B64url_Ours(benchmark::State &state) {
  const std::vector<unsigned char> in = input((std::size_t)state.range(0));
  std::vector<char> out(quivarel::b64url_length(in.size()) + 1);
  for (auto _ : state) {
    std::uint64_t n = quivarel::b64url(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// Standard base64, then the URL alphabet and no padding, in place.
std::size_t mbedtls_route(const unsigned char *in, std::size_t len, char *out, std::size_t cap) {
  std::size_t olen = 0;
  if (mbedtls_base64_encode((unsigned char *)out, cap, &olen, in, len) != 0) return 0;
  while (olen && out[olen - 1] == '=') olen--;
  out[olen] = '\0';
  for (std::size_t i = 0; i < olen; i++) {
    if (out[i] == '+') out[i] = '-';
    else if (out[i] == '/') out[i] = '_';
  }
  return olen;
}

void BM_B64url_MbedTLS(benchmark::State &state) {
  const std::vector<unsigned char> in = input((std::size_t)state.range(0));
  std::vector<char> out((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    std::size_t n = mbedtls_route(in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

bool same_b64() {
  for (std::size_t n : {0, 1, 2, 3, 32, 64, 2048, 65536}) {
    const std::vector<unsigned char> in = input(n);
    std::vector<char> a(quivarel::b64url_length(n) + 1), b((n + 2) / 3 * 4 + 1);
    quivarel::b64url(in.data(), n, a.data());
    mbedtls_route(in.data(), n, b.data(), b.size());
    if (std::strcmp(a.data(), b.data()) != 0) return false;
  }
  return true;
}

void json_args(benchmark::internal::Benchmark *b) {
  b->ArgName("doc");  // 0 order, 1 authorization
  b->Arg(0)->Arg(1);
}

void b64_args(benchmark::internal::Benchmark *b) {
  for (int n : {32, 64, 2048, 65536}) b->Arg(n);
}

BENCHMARK(BM_Json_Ours)->Apply(json_args);
BENCHMARK(BM_Json_Libjsmn)->Apply(json_args);
BENCHMARK(BM_B64url_Ours)->Apply(b64_args);
BENCHMARK(BM_B64url_MbedTLS)->Apply(b64_args);

}  // namespace

int main(int argc, char **argv) {
  if (!same_tokens() || !same_b64()) {
    std::fprintf(stderr, "encoding_bench: outputs differ from the yardsticks\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// What the etcd store costs per call, against a three-member cluster on
// 127.0.0.1 that tests/support/etcd_cluster.sh started
// (QVACME_TEST_ETCD_ENDPOINTS): wall time and this process's CPU per call,
// and the requests each call sends. A renewal's store work is measured as
// one unit: lock, read the settings, write the pair and the record under the
// lock's guard, unlock. Sealing a private key is measured alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <random>
#include <string>

#include "storage/etcd_store.h"
#include "storage/sealed.h"

namespace {

using qvacme::StoreChange;

std::unique_ptr<qvacme::Store> open_store() {
  const char* endpoints = std::getenv("QVACME_TEST_ETCD_ENDPOINTS");
  if (!endpoints) return nullptr;
  qvacme::EtcdOptions o;
  std::string why;
  std::random_device r;
  if (!qvacme::parse_etcd_url(std::string("etcd://") + endpoints + "/bench-" + std::to_string(r()), o.url, why))
    return nullptr;
  return qvacme::open_etcd_store(o, why);
}

const std::string kChain(4200, 'c');  // a chain of two certificates, PEM
const std::string kKey(250, 'k');     // an ECDSA P-256 key, PEM

void BM_Get(benchmark::State& state) {
  auto s = open_store();
  if (!s) return state.SkipWithError("no cluster (QVACME_TEST_ETCD_ENDPOINTS)");
  std::string why;
  s->put("certs/a/certificate.pem", kChain, nullptr, why);
  std::optional<qvacme::StoredValue> v;
  for (auto _ : state)
    if (!s->get("certs/a/certificate.pem", v, why)) return state.SkipWithError(why.c_str());
  state.counters["requests"] = 1;
}
BENCHMARK(BM_Get)->UseRealTime();

void BM_GuardedPairWrite(benchmark::State& state) {
  auto s = open_store();
  if (!s) return state.SkipWithError("no cluster (QVACME_TEST_ETCD_ENDPOINTS)");
  std::string why;
  qvacme::HeldLock lock;
  if (s->try_lock("a", 60, lock, why) != qvacme::LockResult::kHeld) return state.SkipWithError(why.c_str());
  const qvacme::StoreGuard g = qvacme::StoreGuard::of(lock);
  for (auto _ : state)
    if (s->write({StoreChange::put("certs/a/certificate.pem", kChain), StoreChange::put("certs/a/private.key", kKey)},
                 {}, &g, why) != qvacme::WriteResult::kWritten)
      return state.SkipWithError(why.c_str());
  s->unlock(lock, why);
  state.counters["requests"] = 1;
}
BENCHMARK(BM_GuardedPairWrite)->UseRealTime();

void BM_TryLockUnlock(benchmark::State& state) {
  auto s = open_store();
  if (!s) return state.SkipWithError("no cluster (QVACME_TEST_ETCD_ENDPOINTS)");
  std::string why;
  for (auto _ : state) {
    qvacme::HeldLock lock;
    if (s->try_lock("a", 60, lock, why) != qvacme::LockResult::kHeld) return state.SkipWithError(why.c_str());
    s->unlock(lock, why);
  }
  state.counters["requests"] = 3;  // lease grant, txn, lease revoke
}
BENCHMARK(BM_TryLockUnlock)->UseRealTime();

// One renewal's work in the store, sealing its key included.
void BM_RenewalStoreWork(benchmark::State& state) {
  auto inner = open_store();
  if (!inner) return state.SkipWithError("no cluster (QVACME_TEST_ETCD_ENDPOINTS)");
  std::string why;
  auto fleet = qvacme::FleetKey::from_text(std::string(64, 'a'), why);
  auto s = qvacme::sealing_store(std::move(inner), *fleet);
  s->put("certs/a/qvacme.json", std::string(600, 's'), nullptr, why);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    qvacme::HeldLock lock;
    if (s->try_lock("certs/a", 60, lock, why) != qvacme::LockResult::kHeld) return state.SkipWithError(why.c_str());
    std::optional<qvacme::StoredValue> v;
    s->get("certs/a/qvacme.json", v, why);
    const qvacme::StoreGuard g = qvacme::StoreGuard::of(lock);
    s->write({StoreChange::put("certs/a/certificate.pem", kChain), StoreChange::put("certs/a/private.key", kKey)}, {},
             &g, why);
    s->put("certs/a/renewal.json", std::string(900, 'r'), &g, why);
    s->unlock(lock, why);
  }
  getrusage(RUSAGE_SELF, &after);
  const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                     (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
  state.counters["requests"] = 6;  // grant, txn, range, txn, txn, revoke
  state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RenewalStoreWork)->UseRealTime();

void BM_SealOpen(benchmark::State& state) {
  std::string why;
  auto fleet = qvacme::FleetKey::from_text(std::string(64, 'a'), why);
  for (auto _ : state) {
    auto box = qvacme::seal(*fleet, "certs/a/private.key", kKey, why);
    benchmark::DoNotOptimize(qvacme::unseal(*fleet, "certs/a/private.key", *box, why));
  }
}
BENCHMARK(BM_SealOpen);

}  // namespace

BENCHMARK_MAIN();

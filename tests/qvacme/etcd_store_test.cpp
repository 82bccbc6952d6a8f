// SPDX-License-Identifier: Apache-2.0
// The etcd store: its URL, its credentials file, and (the EtcdCluster and
// EtcdFaults cases) its behaviour against a real three-member cluster that
// tests/support/etcd_cluster.sh started on 127.0.0.1 and describes in
// QVACME_TEST_ETCD_ENDPOINTS and QVACME_TEST_ETCD_DIR.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "shared/json.h"
#include "shared/stop.h"
#include "shared/text.h"
#include "storage/etcd_answers.h"
#include "storage/etcd_store.h"
#include "storage/lease_keeper.h"
#include "storage/sealed.h"
#include "support/temp_dir.h"

namespace {

using qvacme::HeldLock;
using qvacme::LockResult;
using qvacme::Store;
using qvacme::StoreChange;
using qvacme::StoreGuard;
using qvacme::WriteResult;

TEST(EtcdUrl, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> endpoints;
    bool tls;
    const char* prefix_or_error;
  };
  const Case cases[] = {
      {"etcd://127.0.0.1:2379/qvacme", true, {"127.0.0.1:2379"}, false, "qvacme"},
      {"etcd://a.example:1,b.example:2,c.example/fleet/x/", true,
       {"a.example:1", "b.example:2", "c.example:2379"}, false, "fleet/x"},
      {"etcds://[::1]:2379,[fe80::1]/q", true, {"[::1]:2379", "[fe80::1]:2379"}, true, "q"},
      {"etcd://h:0/q", false, {}, false, "port 0 is not 1 to 65535"},
      {"etcd://h:65536/q", false, {}, false, "port 65536 is not 1 to 65535"},
      {"etcd://h:12x/q", false, {}, false, "port 12x is not"},
      {"etcd://h:2379", false, {}, false, "no prefix"},
      {"etcd://h:2379/", false, {}, false, "no prefix"},
      {"etcd://h:2379/a/../b", false, {}, false, "prefix a component .."},
      {"etcd://h:2379//b", false, {}, false, "prefix an empty component"},
      {"etcd://user:secret@h:2379/q", false, {}, false, "a user or password in the URL"},
      {"etcd://h:2379/q?x=1", false, {}, false, "a query or fragment"},
      {"etcd://,h/q", false, {}, false, "a member without a host"},
      {"etcd://h,/q", false, {}, false, "a member without a host"},
      {"etcd://[::1/q", false, {}, false, "without ]"},
      {"etcd://[::1]x/q", false, {}, false, "not :PORT"},
      {"etcd://h_h/q", false, {}, false, "host h_h with a character"},
      {"http://h:2379/q", false, {}, false, "not etcd://"},
      {"/var/lib/qvacme", false, {}, false, "not etcd://"},
  };
  for (const Case& c : cases) {
    qvacme::EtcdUrl url;
    std::string why;
    EXPECT_EQ(qvacme::parse_etcd_url(c.text, url, why), c.ok) << c.text << ": " << why;
    if (c.ok) {
      EXPECT_EQ(url.endpoints, c.endpoints) << c.text;
      EXPECT_EQ(url.tls, c.tls) << c.text;
      EXPECT_EQ(url.prefix, c.prefix_or_error) << c.text;
    } else {
      EXPECT_NE(why.find(c.prefix_or_error), std::string::npos) << c.text << ": " << why;
      EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    }
  }
}

// Every start of a URL parses or is refused with a reason, and a start
// that parses has what its text says.
TEST(EtcdUrl, EveryPrefix) {
  const std::string full = "etcds://[::1]:2379,b.example:12,c/fleet/a";
  for (size_t n = 0; n <= full.size(); ++n) {
    qvacme::EtcdUrl url;
    std::string why;
    if (qvacme::parse_etcd_url(full.substr(0, n), url, why)) {
      EXPECT_FALSE(url.endpoints.empty());
      EXPECT_FALSE(url.prefix.empty());
    } else {
      EXPECT_FALSE(why.empty()) << n;
    }
  }
}

// The credentials file is refused before anything is sent, and no reason
// holds the password.
TEST(EtcdCredentials, RefusedFiles) {
  qvtest::TempDir dir;
  struct Case {
    const char* text;
    int mode;
    const char* error;
  };
  const Case cases[] = {
      {"ETCD_USER=qv\nETCD_PASSWORD=hunter2\n", 0644, "not trusted"},
      {"ETCD_USER=qv\n", 0600, "wanted both ETCD_USER and ETCD_PASSWORD"},
      {"ETCD_USER=qv\nETCD_PASS=hunter2\n", 0600, "line 2: ETCD_PASS is not read"},
      {"ETCD_USER=qv\nhunter2\n", 0600, "line 2: not NAME=VALUE"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("credentials");
    qvtest::write_file(path, c.text);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    qvacme::EtcdOptions o;
    std::string why;
    ASSERT_TRUE(qvacme::parse_etcd_url("etcd://127.0.0.1:1/q", o.url, why));
    o.credentials_file = path;
    EXPECT_EQ(qvacme::open_etcd_store(o, why), nullptr) << c.text;
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
  }
}

// A range page keeps only keys of the range asked: a key outside it would
// be cut at the wrong place (one shorter than the prefix threw), and one
// before where the page was asked from would turn the paging back.
TEST(EtcdAnswers, RangePage) {
  using namespace qvacme;
  const struct {
    std::string key_b64, value_b64, prefix, from;
    bool ok;
    std::vector<std::string> keys;
  } rows[] = {
      {base64("fleet/certs/a"), base64("v"), "certs/", "fleet/certs/", true, {"certs/a"}},
      {base64("fleet/locks/x"), base64("h"), "", "fleet/", true, {}},
      {base64("fleet/locks/x"), base64("h"), "locks/", "fleet/locks/", true, {"locks/x"}},
      {base64("f"), base64("v"), "certs/", "fleet/certs/", false, {}},
      {base64("other/certs/a"), base64("v"), "certs/", "fleet/certs/", false, {}},
      {base64("fleet/certs/a"), base64("v"), "certs/", std::string("fleet/certs/b\0", 14), false, {}},
      {base64("fleet/certs/a"), "not base64!", "certs/", "fleet/certs/", false, {}},
  };
  for (const auto& r : rows) {
    JsonWriter w;
    w.begin_object().key("kvs").begin_array().begin_object().key("key").string(r.key_b64).key("value")
        .string(r.value_b64).key("mod_revision").string("12").end_object().end_array().end_object();
    JsonValue answer;
    ASSERT_TRUE(parse_json(w.text(), answer));
    std::vector<StoreEntry> entries;
    std::string last;
    EXPECT_EQ(etcd::read_range_page(answer, "fleet/", r.prefix, r.from, entries, last), r.ok) << r.key_b64;
    std::vector<std::string> keys;
    for (const auto& e : entries) {
      keys.push_back(e.key);
      EXPECT_EQ(e.stored.mod_revision, 12);
    }
    if (r.ok) {
      EXPECT_EQ(keys, r.keys) << r.key_b64;
    }
  }
}

// The gateway writes int64s as strings of digits; anything else is no number.
TEST(EtcdAnswers, IntegersAndAnswers) {
  using namespace qvacme;
  const struct {
    const char* json;
    int64_t want;
  } ints[] = {{"\"42\"", 42}, {"\"0042\"", 42}, {"\"-3\"", -3}, {"7", 7}, {"\"12abc\"", 0},
              {"\" 12\"", 0}, {"\"+1\"", 0}, {"\"99999999999999999999\"", 0}, {"\"\"", 0}, {"true", 0}};
  for (const auto& c : ints) {
    JsonValue v;
    ASSERT_TRUE(parse_json(std::string("{\"ID\":") + c.json + "}", v)) << c.json;
    EXPECT_EQ(etcd::int_member(v, "ID"), c.want) << c.json;
  }
  const struct {
    int status;
    const char* body;
    bool ok;
    const char* message;
  } answers[] = {
      {200, "{\"header\":{}}", true, ""},
      {200, "{\"result\":{\"TTL\":\"9\"}}\n{\"result\":{\"TTL\":\"8\"}}\n", true, ""},  // keepalive
      {200, "{\"error\":{\"grpc_code\":14,\"message\":\"etcdserver: no leader\"}}", false, "etcdserver: no leader"},
      {200, "{\"error\":\"etcdserver: too many requests\"}", false, "etcdserver: too many requests"},
      {500, "{\"error\":\"x\",\"message\":\"etcdserver: request timed out\"}", false, "etcdserver: request timed out"},
      {500, "{\"header\":{}}", false, ""},
      {200, "<html>", false, ""},
      {200, "[1]", false, ""},
  };
  for (const auto& a : answers) {
    JsonValue answer;
    std::string message;
    EXPECT_EQ(etcd::read_answer(a.status, a.body, answer, message), a.ok) << a.body;
    EXPECT_EQ(message, a.message) << a.body;
    if (a.ok) {
      EXPECT_TRUE(answer.is(JsonValue::Type::kObject));
    }
  }
}

// A member that takes each request whole and hangs up without an answer,
// as a member does that dies while it commits: a scripted fault no real
// member can be made to show on cue. It listens on 127.0.0.1.
class fake_member_that_hangs_up {
 public:
  fake_member_that_hangs_up() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // The head and the body as curl sends them: read until the body's
        // last byte, a closing brace, has come.
        std::string got;
        char buf[4096];
        for (ssize_t n; got.empty() || got.back() != '}';) {
          if ((n = read(c, buf, sizeof buf)) <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        ++requests_;
        close(c);
      }
    });
  }
  ~fake_member_that_hangs_up() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The cluster the harness started, or a skip.
class EtcdTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* endpoints = std::getenv("QVACME_TEST_ETCD_ENDPOINTS");
    const char* dir = std::getenv("QVACME_TEST_ETCD_DIR");
    if (!endpoints || !dir) GTEST_SKIP() << "no etcd cluster (run through tests/support/etcd_cluster.sh)";
    endpoints_ = endpoints;
    dir_ = dir;
    // Each case under a prefix of its own, so the cases never see each other's keys.
    std::random_device r;
    prefix_ = "test-" + std::to_string(r()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The cluster's certificates, for a cluster started with ETCD_CLUSTER_TLS=1.
  qvacme::EtcdOptions secure_options() {
    qvacme::EtcdOptions o;
    const char* tls = std::getenv("QVACME_TEST_ETCD_TLS_DIR");
    EXPECT_TRUE(tls) << "a cluster without TLS";
    std::string why;
    EXPECT_TRUE(qvacme::parse_etcd_url("etcds://" + endpoints_ + "/" + prefix_, o.url, why)) << why;
    const std::string dir = tls ? tls : "";
    o.ca_file = dir + "/ca.pem";
    o.cert_file = dir + "/client.pem";
    o.key_file = dir + "/client.key";
    o.request_seconds = 3;
    return o;
  }

  std::unique_ptr<Store> open(const std::string& holder = "", std::string endpoints = "") {
    qvacme::EtcdOptions o;
    std::string why;
    EXPECT_TRUE(qvacme::parse_etcd_url("etcd://" + (endpoints.empty() ? endpoints_ : endpoints) + "/" + prefix_,
                                       o.url, why))
        << why;
    o.holder = holder;
    o.request_seconds = 3;
    auto store = qvacme::open_etcd_store(o, why);
    EXPECT_NE(store, nullptr) << why;
    return store;
  }

  // Runs the harness on the cluster: "leader", "member_kill 2", ...; its output.
  std::string cluster(const std::string& args) {
    const std::string command = std::string(QVACME_ETCD_CLUSTER_SCRIPT) + " " + args.substr(0, args.find(' ')) +
                                " " + dir_ + (args.find(' ') == std::string::npos ? "" : args.substr(args.find(' ')));
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    EXPECT_EQ(status, 0) << command << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The member list with member i (1-based) first.
  std::string endpoints_starting_with(int i) {
    std::vector<std::string> all;
    std::stringstream in(endpoints_);
    for (std::string e; std::getline(in, e, ',');) all.push_back(e);
    std::string out = all.at(i - 1);
    for (size_t k = 0; k < all.size(); ++k)
      if (static_cast<int>(k) != i - 1) out += "," + all[k];
    return out;
  }

  std::string endpoints_;
  std::string dir_;
  std::string prefix_;
};

using EtcdCluster = EtcdTest;
using EtcdFaults = EtcdTest;
using EtcdSecure = EtcdTest;

TEST_F(EtcdCluster, ReadWriteListRemove) {
  auto s = open();
  ASSERT_TRUE(s);
  std::string why;
  std::optional<qvacme::StoredValue> got;
  ASSERT_TRUE(s->get("certs/a/certificate.pem", got, why)) << why;
  EXPECT_FALSE(got);
  // Values are bytes: a NUL and 0xff survive.
  const std::string binary("\0\xff pem\n", 7);
  ASSERT_EQ(s->put("certs/a/certificate.pem", binary, nullptr, why), WriteResult::kWritten) << why;
  ASSERT_TRUE(s->get("certs/a/certificate.pem", got, why)) << why;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, binary);
  EXPECT_GT(got->mod_revision, 0);
  EXPECT_EQ(got->create_revision, got->mod_revision);

  // More keys than one page of a range holds, and a key just past the prefix.
  std::vector<StoreChange> many;
  for (int i = 0; i < 100; ++i) many.push_back(StoreChange::put("many/" + std::to_string(1000 + i), std::to_string(i)));
  ASSERT_EQ(s->write(many, {}, nullptr, why), WriteResult::kWritten) << why;
  ASSERT_EQ(s->put("many0", "outside", nullptr, why), WriteResult::kWritten) << why;
  std::vector<qvacme::StoreEntry> entries;
  ASSERT_TRUE(s->list("many/", true, entries, why)) << why;
  ASSERT_EQ(entries.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(entries[i].key, "many/" + std::to_string(1000 + i));
    EXPECT_EQ(entries[i].stored.value, std::to_string(i));
  }
  ASSERT_TRUE(s->list("", false, entries, why)) << why;
  EXPECT_EQ(entries.size(), 102u);
  EXPECT_EQ(entries.front().key, "certs/a/certificate.pem");
  EXPECT_EQ(entries.front().stored.value, "");

  ASSERT_EQ(s->remove("certs/a/certificate.pem", nullptr, why), WriteResult::kWritten) << why;
  ASSERT_TRUE(s->get("certs/a/certificate.pem", got, why)) << why;
  EXPECT_FALSE(got);
  // Removing what is not there is no error; a bad key is one, before anything is sent.
  EXPECT_EQ(s->remove("certs/a/certificate.pem", nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(s->put("certs/../x", "v", nullptr, why), WriteResult::kFailed);
  EXPECT_NE(why.find("a component .."), std::string::npos) << why;
  EXPECT_EQ(s->write({StoreChange::put("k", "1"), StoreChange::remove("k")}, {}, nullptr, why), WriteResult::kFailed);
}

// A reader never sees half of a write: the two keys always match.
TEST_F(EtcdCluster, WriteIsSeenWholeOrNotAtAll) {
  auto writer = open();
  auto reader = open();
  ASSERT_TRUE(writer && reader);
  std::string why;
  ASSERT_EQ(writer->write({StoreChange::put("pair/certificate", "0"), StoreChange::put("pair/key", "0")}, {},
                          nullptr, why),
            WriteResult::kWritten)
      << why;
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::string w;
    for (int i = 1; i <= 150; ++i) {
      const std::string v = std::to_string(i);
      ASSERT_EQ(writer->write({StoreChange::put("pair/certificate", v), StoreChange::put("pair/key", v)}, {},
                              nullptr, w),
                WriteResult::kWritten)
          << w;
    }
    done = true;
  });
  int reads = 0;
  std::set<std::string> seen;
  while (!done || reads == 0) {
    std::vector<qvacme::StoreEntry> entries;
    ASSERT_TRUE(reader->list("pair/", true, entries, why)) << why;
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries[0].stored.value, entries[1].stored.value) << "read " << reads;
    seen.insert(entries[0].stored.value);
    ++reads;
  }
  t.join();
  std::vector<qvacme::StoreEntry> entries;
  ASSERT_TRUE(reader->list("pair/", true, entries, why)) << why;
  EXPECT_EQ(entries[0].stored.value, "150");
  EXPECT_GT(seen.size(), 1u) << "the reader only ever saw one state";
}

// A write conditioned on a revision is refused whole once the key moved on.
TEST_F(EtcdCluster, ExpectRefusesAfterAChange) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  std::string why;
  ASSERT_EQ(a->put("state", "1", nullptr, why), WriteResult::kWritten) << why;
  std::optional<qvacme::StoredValue> read;
  ASSERT_TRUE(a->get("state", read, why) && read) << why;
  ASSERT_EQ(b->put("state", "2", nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(a->write({StoreChange::put("state", "3"), StoreChange::put("other", "x")}, {{"state", read->mod_revision}},
                     nullptr, why),
            WriteResult::kChanged);
  std::optional<qvacme::StoredValue> other;
  ASSERT_TRUE(a->get("other", other, why)) << why;
  EXPECT_FALSE(other) << "a refused write left a key behind";
  // 0: only while the key is absent.
  EXPECT_EQ(a->write({StoreChange::put("other", "x")}, {{"other", 0}}, nullptr, why), WriteResult::kWritten) << why;
  EXPECT_EQ(a->write({StoreChange::put("other", "y")}, {{"other", 0}}, nullptr, why), WriteResult::kChanged);
}

TEST_F(EtcdCluster, TryLockExcludesAnotherClient) {
  auto a = open("host-a");
  auto b = open("host-b");
  ASSERT_TRUE(a && b);
  std::string why;
  HeldLock la, lb;
  ASSERT_EQ(a->try_lock("cert-example.org", 30, la, why), LockResult::kHeld) << why;
  EXPECT_EQ(la.key, "locks/cert-example.org");
  EXPECT_NE(la.lease, 0);
  EXPECT_NE(la.revision, 0);
  EXPECT_EQ(b->try_lock("cert-example.org", 30, lb, why), LockResult::kBusy);
  EXPECT_NE(why.find("held by host-a"), std::string::npos) << why;
  // Locks are not values: a list of all keys leaves them out, and no write reaches them.
  std::vector<qvacme::StoreEntry> all;
  ASSERT_TRUE(b->list("", true, all, why)) << why;
  EXPECT_TRUE(all.empty()) << all.front().key;
  EXPECT_EQ(b->remove(la.key, nullptr, why), WriteResult::kFailed);
  EXPECT_NE(why.find("locks/ holds the locks"), std::string::npos) << why;
  EXPECT_FALSE(lb.held());
  // Another name is another lock.
  HeldLock other;
  EXPECT_EQ(b->try_lock("cert-example.net", 30, other, why), LockResult::kHeld) << why;
  ASSERT_TRUE(a->unlock(la, why)) << why;
  EXPECT_FALSE(la.held());
  EXPECT_EQ(b->try_lock("cert-example.org", 30, lb, why), LockResult::kHeld) << why;
  // The same name twice from one client is still exclusive: a lock is not re-entrant.
  HeldLock again;
  EXPECT_EQ(b->try_lock("cert-example.org", 30, again, why), LockResult::kBusy);
  EXPECT_TRUE(b->unlock(lb, why)) << why;
  EXPECT_TRUE(b->unlock(other, why)) << why;
  EXPECT_EQ(a->try_lock("../x", 30, la, why), LockResult::kFailed);
}

// A holder that stops renewing loses the lock when its lease expires; the
// waiter gets it, and the old holder learns it lost it.
TEST_F(EtcdCluster, LeaseExpiryFreesTheLock) {
  auto a = open("host-a");
  auto b = open("host-b");
  ASSERT_TRUE(a && b);
  std::string why;
  HeldLock la, lb;
  ASSERT_EQ(a->try_lock("renewal", 2, la, why), LockResult::kHeld) << why;
  bool lost = true;
  EXPECT_TRUE(a->keep_alive(la, lost, why)) << why;
  EXPECT_FALSE(lost);
  // lock() polls the key until it is free: the event, not a sleep.
  ASSERT_EQ(b->lock("renewal", 30, 60, lb, why), LockResult::kHeld) << why;
  EXPECT_NE(lb.revision, la.revision);
  EXPECT_FALSE(a->keep_alive(la, lost, why));
  EXPECT_TRUE(lost) << why;
  const StoreGuard ga = StoreGuard::of(la);
  EXPECT_EQ(a->put("certs/x", "late", &ga, why), WriteResult::kLockLost);
  // Unlocking what lapsed is no error and leaves the new holder's lock alone.
  EXPECT_TRUE(a->unlock(la, why)) << why;
  HeldLock lc;
  EXPECT_EQ(a->try_lock("renewal", 30, lc, why), LockResult::kBusy) << why;
  EXPECT_TRUE(b->unlock(lb, why)) << why;
}

// The fence: once a holder's lease is gone and another holds the lock, the
// first holder's guarded writes change nothing.
TEST_F(EtcdCluster, FenceRefusesAWriteAfterTheLeaseWasRevoked) {
  auto a = open("host-a");
  auto b = open("host-b");
  ASSERT_TRUE(a && b);
  std::string why;
  HeldLock la, lb;
  ASSERT_EQ(a->try_lock("cert", 30, la, why), LockResult::kHeld) << why;
  const StoreGuard ga = StoreGuard::of(la);
  ASSERT_EQ(a->write({StoreChange::put("certs/c/certificate.pem", "A"), StoreChange::put("certs/c/private.key", "A")},
                     {}, &ga, why),
            WriteResult::kWritten)
      << why;
  // The lease revoked behind a's back (as when it lapsed while a was paused).
  HeldLock copy = la;
  ASSERT_TRUE(b->unlock(copy, why)) << why;
  ASSERT_EQ(b->try_lock("cert", 30, lb, why), LockResult::kHeld) << why;
  const StoreGuard gb = StoreGuard::of(lb);
  ASSERT_EQ(b->put("certs/c/certificate.pem", "B", &gb, why), WriteResult::kWritten) << why;
  EXPECT_EQ(a->write({StoreChange::put("certs/c/certificate.pem", "A2"), StoreChange::put("certs/c/private.key", "A2")},
                     {}, &ga, why),
            WriteResult::kLockLost);
  EXPECT_NE(why.find("no longer held"), std::string::npos) << why;
  // A guard of the right key and lease but an older holding is refused too.
  StoreGuard stale = gb;
  stale.revision = la.revision;
  EXPECT_EQ(b->put("certs/c/certificate.pem", "B2", &stale, why), WriteResult::kLockLost);
  std::optional<qvacme::StoredValue> cert, key;
  ASSERT_TRUE(b->get("certs/c/certificate.pem", cert, why) && cert) << why;
  ASSERT_TRUE(b->get("certs/c/private.key", key, why) && key) << why;
  EXPECT_EQ(cert->value, "B");
  EXPECT_EQ(key->value, "A");
  EXPECT_TRUE(b->unlock(lb, why)) << why;
}

// The keeper notices when the lease is gone behind its back.
TEST_F(EtcdCluster, LeaseKeeperSaysWhenTheLockIsLost) {
  auto a = open("host-a");
  auto b = open("host-b");
  ASSERT_TRUE(a && b);
  std::string why;
  HeldLock la;
  ASSERT_EQ(a->try_lock("kept", 3, la, why), LockResult::kHeld) << why;
  qvacme::LeaseKeeper keeper(*a, la);
  EXPECT_FALSE(keeper.lost());
  HeldLock copy = la;
  ASSERT_TRUE(b->unlock(copy, why)) << why;
  const qvacme::Polled p = qvacme::poll_until(60, 1, [&] { return keeper.lost() ? qvacme::Look::kThere : qvacme::Look::kNotYet; });
  EXPECT_EQ(p, qvacme::Polled::kThere);
  EXPECT_NE(keeper.why().find("lease has ended"), std::string::npos) << keeper.why();
}

// Through the sealing store, what the cluster holds of a key is sealed: a
// dump shows no key, and another fleet's key does not open it.
TEST_F(EtcdCluster, SecretsAreSealedInTheCluster) {
  std::string why;
  const auto fleet = qvacme::FleetKey::from_text(std::string(64, 'b'), why);
  const auto other = qvacme::FleetKey::from_text(std::string(64, 'c'), why);
  ASSERT_TRUE(fleet && other) << why;
  auto sealed = qvacme::sealing_store(open(), *fleet);
  auto raw = open();
  ASSERT_EQ(sealed->write({StoreChange::put("certs/s/certificate.pem", "CHAIN"),
                           StoreChange::put("certs/s/private.key", "PRIVATE KEY")},
                          {}, nullptr, why),
            WriteResult::kWritten)
      << why;
  std::vector<qvacme::StoreEntry> dump;
  ASSERT_TRUE(raw->list("", true, dump, why)) << why;
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[0].stored.value, "CHAIN");
  EXPECT_TRUE(qvacme::is_sealed(dump[1].stored.value));
  EXPECT_EQ(dump[1].stored.value.find("PRIVATE"), std::string::npos);
  std::optional<qvacme::StoredValue> v;
  ASSERT_TRUE(sealed->get("certs/s/private.key", v, why) && v) << why;
  EXPECT_EQ(v->value, "PRIVATE KEY");
  auto stranger = qvacme::sealing_store(open(), *other);
  EXPECT_FALSE(stranger->get("certs/s/private.key", v, why));
  EXPECT_NE(why.find("sealed under fleet key " + fleet->id()), std::string::npos) << why;
}

// A lost answer: a read goes on to the next member, a change is not sent
// again, since it may have been made.
TEST_F(EtcdCluster, ChangeWhoseAnswerWasLostIsNotSentAgain) {
  fake_member_that_hangs_up fake;
  auto s = open("host-a", fake.endpoint() + "," + endpoints_);
  auto check = open();
  ASSERT_TRUE(s && check);
  std::string why;
  ASSERT_EQ(check->put("k", "1", nullptr, why), WriteResult::kWritten) << why;
  std::optional<qvacme::StoredValue> v;
  ASSERT_TRUE(s->get("k", v, why) && v) << why;
  EXPECT_EQ(v->value, "1");
  EXPECT_EQ(fake.requests(), 1);

  // The store now asks the member that answered; put the fake first again.
  auto s2 = open("host-a", fake.endpoint() + "," + endpoints_);
  EXPECT_EQ(s2->put("k", "2", nullptr, why), WriteResult::kFailed);
  EXPECT_NE(why.find("may or may not have been made"), std::string::npos) << why;
  EXPECT_NE(why.find(fake.endpoint()), std::string::npos) << why;
  EXPECT_EQ(fake.requests(), 2);
  ASSERT_TRUE(check->get("k", v, why) && v) << why;
  EXPECT_EQ(v->value, "1") << "the change went to another member as well";
}

// A stop signal ends a wait for a lock at once.
TEST_F(EtcdCluster, StopEndsTheWaitForALock) {
  auto a = open("host-a");
  auto b = open("host-b");
  ASSERT_TRUE(a && b);
  std::string why;
  HeldLock la, lb;
  ASSERT_EQ(a->try_lock("busy", 30, la, why), LockResult::kHeld) << why;
  qvacme::StopSignals signals;
  std::thread t([] { raise(SIGTERM); });
  t.join();
  EXPECT_EQ(b->lock("busy", 30, 600, lb, why), LockResult::kFailed);
  EXPECT_NE(why.find("interrupted by signal 15"), std::string::npos) << why;
  // Made anew, the handler forgets the signal, so the cases after this one can wait.
  { qvacme::StopSignals fresh; }
  EXPECT_TRUE(a->unlock(la, why)) << why;
}

// The leader killed: the client goes on through the other members, and
// reads what was written before.
TEST_F(EtcdFaults, LeaderKilledThenQuorumLostThenClusterStopped) {
  const std::string leader = cluster("leader");
  ASSERT_FALSE(leader.empty());
  // The leader first in the list, so the first request after the kill goes to it.
  auto s = open("host-a", endpoints_starting_with(std::stoi(leader)));
  ASSERT_TRUE(s);
  std::string why;
  ASSERT_EQ(s->put("before", "1", nullptr, why), WriteResult::kWritten) << why;
  HeldLock held;
  ASSERT_EQ(s->try_lock("cert", 60, held, why), LockResult::kHeld) << why;
  cluster("member_kill " + leader);
  std::optional<qvacme::StoredValue> got;
  ASSERT_TRUE(s->get("before", got, why)) << why;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "1");
  const StoreGuard g = StoreGuard::of(held);
  EXPECT_EQ(s->put("after", "2", &g, why), WriteResult::kWritten) << why;
  bool lost = true;
  EXPECT_TRUE(s->keep_alive(held, lost, why)) << why;

  // One more member gone: no quorum. One line, naming the members.
  const int second = std::stoi(leader) % 3 + 1;
  cluster("member_stop " + std::to_string(second));
  EXPECT_FALSE(s->get("before", got, why));
  EXPECT_NE(why.find("no member answered"), std::string::npos) << why;
  EXPECT_NE(why.find("no quorum"), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;

  // All gone.
  cluster("stop");
  EXPECT_FALSE(s->get("before", got, why));
  EXPECT_EQ(s->put("x", "y", nullptr, why), WriteResult::kFailed);
  EXPECT_NE(why.find("no member answered"), std::string::npos) << why;
  std::stringstream in(endpoints_);
  for (std::string e; std::getline(in, e, ',');) EXPECT_NE(why.find(e), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  HeldLock l;
  EXPECT_EQ(s->try_lock("other", 10, l, why), LockResult::kFailed);
}

// TLS with the cluster's CA and a client certificate, then etcd's
// authentication with a password from the credentials file.
TEST_F(EtcdSecure, ClientCertificateThenPassword) {
  std::string why;
  qvacme::EtcdOptions o = secure_options();
  auto s = qvacme::open_etcd_store(o, why);
  ASSERT_TRUE(s) << why;
  ASSERT_EQ(s->put("certs/t/certificate.pem", "C", nullptr, why), WriteResult::kWritten) << why;

  // Without the client certificate the members hang up: one line, naming them.
  qvacme::EtcdOptions no_cert = o;
  no_cert.cert_file.reset();
  no_cert.key_file.reset();
  auto anonymous = qvacme::open_etcd_store(no_cert, why);
  ASSERT_TRUE(anonymous) << why;
  std::optional<qvacme::StoredValue> v;
  EXPECT_FALSE(anonymous->get("certs/t/certificate.pem", v, why));
  EXPECT_NE(why.find("no member answered"), std::string::npos) << why;
  EXPECT_EQ(why.find('\n'), std::string::npos) << why;

  // Files refused before anything is sent.
  qvtest::TempDir dir;
  qvtest::write_file(dir.file("client.key"), qvtest::read_file(*o.key_file));
  ASSERT_EQ(chmod(dir.file("client.key").c_str(), 0644), 0);
  qvacme::EtcdOptions open_key = o;
  open_key.key_file = dir.file("client.key");
  EXPECT_FALSE(qvacme::open_etcd_store(open_key, why));
  EXPECT_NE(why.find("not trusted"), std::string::npos) << why;
  qvacme::EtcdOptions plain = o;
  plain.url.tls = false;
  EXPECT_FALSE(qvacme::open_etcd_store(plain, why));
  EXPECT_NE(why.find("use etcds://"), std::string::npos) << why;

  // Authentication on: a user who may read and write under the prefix.
  for (const std::string& step : std::vector<std::string>{"user add root:root-pw", "user grant-role root root", "user add qv:s3cret-pw", "role add qv",
        "role grant-permission qv readwrite --prefix=true " + prefix_ + "/", "user grant-role qv qv", "auth enable"})
    cluster("etcdctl " + step);
  const std::string credentials = dir.file("etcd.credentials");
  auto with_password = [&](const std::string& password) {
    qvtest::write_file(credentials, "# qvacme's etcd user\nETCD_USER=qv\nETCD_PASSWORD=" + password + "\n");
    EXPECT_EQ(chmod(credentials.c_str(), 0600), 0);
    qvacme::EtcdOptions a = o;
    a.credentials_file = credentials;
    return a;
  };
  auto user = qvacme::open_etcd_store(with_password("s3cret-pw"), why);
  ASSERT_TRUE(user) << why;
  ASSERT_TRUE(user->get("certs/t/certificate.pem", v, why) && v) << why;
  EXPECT_EQ(v->value, "C");
  HeldLock lock;
  ASSERT_EQ(user->try_lock("t", 30, lock, why), LockResult::kHeld) << why;
  const StoreGuard g = StoreGuard::of(lock);
  EXPECT_EQ(user->put("certs/t/private.key", "K", &g, why), WriteResult::kWritten) << why;
  EXPECT_TRUE(user->unlock(lock, why)) << why;
  // Authentication turned off and on again drops every token: the store
  // authenticates anew and the write goes through, once.
  cluster("etcdctl --user root:root-pw auth disable");
  cluster("etcdctl --user root:root-pw auth enable");
  std::optional<qvacme::StoredValue> before;
  ASSERT_TRUE(user->get("certs/t/private.key", before, why) && before) << why;
  ASSERT_EQ(user->put("certs/t/private.key", "K2", nullptr, why), WriteResult::kWritten) << why;
  ASSERT_TRUE(user->get("certs/t/private.key", v, why) && v) << why;
  EXPECT_EQ(v->value, "K2");

  EXPECT_FALSE(qvacme::open_etcd_store(with_password("wrong-pw"), why));
  EXPECT_NE(why.find("authentication failed"), std::string::npos) << why;
  EXPECT_EQ(why.find("wrong-pw"), std::string::npos) << why;
  // Without credentials, etcd says who is missing: one line, not a value.
  EXPECT_FALSE(s->get("certs/t/certificate.pem", v, why));
  EXPECT_NE(why.find("user name is empty"), std::string::npos) << why;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// TXT lookups against scripted DNS servers on 127.0.0.1. Every test points
// the resolver list at local servers before it sends anything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "dns/dns_message.h"
#include "dns/txt_query.h"
#include "support/dns_test_server.h"

namespace {

using qvtest::Bytes;
using qvtest::DnsTestServer;

constexpr int kSlots = 8;

class DnsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.start());
    ASSERT_TRUE(b_.start());
    ASSERT_EQ(quivarel::set_resolvers({a_.address(), b_.address()}), 0);
    quivarel::set_dns_timeout_ms(2000);
  }
  void TearDown() override { quivarel::set_dns_timeout_ms(quivarel::kDefaultDnsTimeoutMs); }

  std::string text(int j) const { return std::string(slots_ + quivarel::kTxtSlotSize * j); }

  DnsTestServer a_, b_;
  char slots_[quivarel::kTxtSlotSize * kSlots] = {};
};

Bytes without_id(const Bytes &q) { return q.size() < 2 ? q : Bytes(q.begin() + 2, q.end()); }

Bytes expected_query(const char *name) {
  uint8_t buf[quivarel::kDnsQueryBufferSize];
  int n = quivarel::build_txt_query(name, 0, buf, sizeof buf);
  return n < 0 ? Bytes{} : Bytes(buf, buf + n);
}

TEST_F(DnsQueryTest, FirstResolverAnswers) {
  a_.serve_txt({{"_acme-challenge.a.test", {"v1", "v2"}}});
  b_.serve_txt({{"_acme-challenge.a.test", {"from b"}}});
  ASSERT_EQ(quivarel::dns_txt_query("_acme-challenge.a.test.", slots_, kSlots), 2);
  EXPECT_EQ(text(0), "v1");
  EXPECT_EQ(text(1), "v2");

  std::vector<Bytes> got = a_.settled_queries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(without_id(got[0]), without_id(expected_query("_acme-challenge.a.test")));
  EXPECT_TRUE(b_.settled_queries().empty());
}

TEST_F(DnsQueryTest, SlotsStopAtTheirCountTheVisitorSeesEveryText) {
  std::vector<std::string> texts;
  for (int k = 0; k < 11; ++k) texts.push_back("t" + std::to_string(k));
  const std::string s300(300, 's');  // sent as two strings: joined, cut at 255
  texts.push_back(s300);
  a_.serve_txt({{"many.test", texts}});

  ASSERT_EQ(quivarel::dns_txt_query("many.test", slots_, kSlots), kSlots);
  for (int j = 0; j < kSlots; ++j) EXPECT_EQ(text(j), texts[j]);

  std::vector<std::string> seen;
  EXPECT_EQ(quivarel::dns_txt_each("many.test", [&](std::string_view t) {
              EXPECT_EQ(t.data()[t.size()], '\0');
              seen.emplace_back(t);
              return true;
            }),
            12);
  texts.back() = s300.substr(0, 255);
  EXPECT_EQ(seen, texts);

  // A visitor that has seen enough ends the walk.
  int calls = 0;
  EXPECT_EQ(quivarel::dns_txt_each("many.test", [&](std::string_view) { return ++calls < 3; }), 3);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(b_.settled_queries().empty());
}

TEST_F(DnsQueryTest, BadNamesSendNothing) {
  a_.serve_txt({});
  b_.serve_txt({});
  for (const std::string &name :
       {std::string(".a"), std::string("a..b"), std::string("."), std::string(64, 'x') + ".a"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(quivarel::dns_txt_query(name.c_str(), slots_, kSlots), -1);
    EXPECT_EQ(quivarel::txt_query_one("127.0.0.1", a_.port(), name.c_str(), slots_, kSlots), -1);
  }
  EXPECT_TRUE(a_.settled_queries().empty());
  EXPECT_TRUE(b_.settled_queries().empty());
}

TEST_F(DnsQueryTest, SilenceMovesToNextResolverWithNewIdentifier) {
  quivarel::set_dns_timeout_ms(100);
  a_.set_handler([](const Bytes &) { return std::nullopt; });
  b_.serve_txt({{"a.bc", {"late"}}});
  ASSERT_EQ(quivarel::dns_txt_query("a.bc", slots_, kSlots), 1);
  EXPECT_EQ(text(0), "late");

  std::vector<Bytes> qa = a_.settled_queries(), qb = b_.settled_queries();
  ASSERT_EQ(qa.size(), 1u);
  ASSERT_EQ(qb.size(), 1u);
  EXPECT_NE(qvtest::query_id(qa[0]), qvtest::query_id(qb[0]));
  EXPECT_EQ(without_id(qa[0]), without_id(qb[0]));

  // Both silent: the call gives up.
  b_.set_handler([](const Bytes &) { return std::nullopt; });
  EXPECT_EQ(quivarel::dns_txt_query("a.bc", slots_, kSlots), -1);
}

// acme_cancel from another thread ends the wait for a silent resolver's
// reply, and the next resolver's at once: neither is asked again, as a time
// limit would have it; once lifted, lookups work again.
TEST_F(DnsQueryTest, CancelEndsTheWaitForAReply) {
  quivarel::set_dns_timeout_ms(60000);
  a_.set_handler([](const Bytes &) { return std::nullopt; });
  b_.set_handler([](const Bytes &) { return std::nullopt; });
  std::thread canceller([this] {
    for (int i = 0; i < 1000 && a_.queries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    acme_cancel();
  });
  EXPECT_EQ(quivarel::dns_txt_query("a.bc", slots_, kSlots), -1);
  canceller.join();
  EXPECT_EQ(a_.settled_queries().size(), 1u);
  EXPECT_LE(b_.settled_queries().size(), 1u);

  quivarel::clear_cancel();
  a_.serve_txt({{"a.bc", {"v"}}});
  EXPECT_EQ(quivarel::dns_txt_query("a.bc", slots_, kSlots), 1);
  EXPECT_EQ(text(0), "v");
}

TEST_F(DnsQueryTest, EmptyAnswerIsFinal) {
  a_.serve_txt({});
  b_.serve_txt({{"none.test", {"should not be asked"}}});
  EXPECT_EQ(quivarel::dns_txt_query("none.test", slots_, kSlots), 0);
  EXPECT_EQ(a_.settled_queries().size(), 1u);
  EXPECT_TRUE(b_.settled_queries().empty());
}

TEST_F(DnsQueryTest, ForgedRepliesAreRefused) {
  struct Forgery {
    const char *what;
    const char *source_ip;  // reply from another socket on this address, or nullptr
    bool same_port;
    uint16_t id_flip;
  };
  for (const Forgery &f : {Forgery{"wrong identifier", nullptr, false, 0x0101},
                           Forgery{"other port", "127.0.0.1", false, 0},
                           Forgery{"other address", "127.0.0.2", true, 0}}) {
    SCOPED_TRACE(f.what);
    DnsTestServer forger;
    ASSERT_TRUE(forger.start());
    if (f.source_ip) {
      ASSERT_TRUE(forger.reply_from_other_socket(f.source_ip, f.same_port));
    }
    uint16_t flip = f.id_flip;
    forger.set_handler([flip](const Bytes &q) -> std::optional<Bytes> {
      Bytes r = qvtest::txt_answer(q, {"forged"});
      r[0] ^= static_cast<uint8_t>(flip >> 8);
      r[1] ^= static_cast<uint8_t>(flip & 0xff);
      return r;
    });
    EXPECT_EQ(quivarel::txt_query_one("127.0.0.1", forger.port(), "a.bc", slots_, kSlots), -1);

    // The refused reply hands the name on to the next resolver.
    b_.serve_txt({{"a.bc", {"genuine"}}});
    ASSERT_EQ(quivarel::set_resolvers({forger.address(), b_.address()}), 0);
    ASSERT_EQ(quivarel::dns_txt_query("a.bc", slots_, kSlots), 1);
    EXPECT_EQ(text(0), "genuine");
  }
}

// A resolver on ::1 is asked over IPv6, and only its own reply counts.
TEST_F(DnsQueryTest, IPv6Resolver) {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    GTEST_SKIP() << "no ::1 here";
  }
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin6_port);
  std::thread server([fd] {
    uint8_t q[512];
    sockaddr_in6 from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n <= 0) return;
    const Bytes r = qvtest::txt_answer(Bytes(q, q + n), {"over-v6"});
    (void)!sendto(fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&from), from_len);
  });
  ASSERT_EQ(quivarel::set_resolvers({"[::1]:" + std::to_string(port)}), 0);
  EXPECT_EQ(quivarel::dns_txt_query("a.bc", slots_, kSlots), 1);
  EXPECT_EQ(text(0), "over-v6");
  server.join();
  close(fd);
}

TEST_F(DnsQueryTest, ResolverEntries) {
  ASSERT_EQ(quivarel::set_resolvers({"::1", "[2001:db8::53]:5353", "[fe80::1]", "[::ffff:10.0.0.1]:1"}), 0);
  const std::vector<std::string> v6 = {"[::1]:53", "[2001:db8::53]:5353", "[fe80::1]:53", "[::ffff:10.0.0.1]:1"};
  EXPECT_EQ(quivarel::resolver_list(), v6);
  ASSERT_EQ(quivarel::set_resolvers({"10.1.2.3", "127.0.0.1:5353", "0.0.0.0:1",
                                     "255.255.255.255:65535"}),
            0);
  const std::vector<std::string> good = {"10.1.2.3:53", "127.0.0.1:5353", "0.0.0.0:1",
                                         "255.255.255.255:65535"};
  EXPECT_EQ(quivarel::resolver_list(), good);

  for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4:", "1.2.3.4:0",
                          "1.2.3.4:65536", "01.2.3.4", "1.2.3.4:053", "a.b.c.d", " 1.2.3.4",
                          "1.2.3.4 ", "1..2.3", "1.2.3.-4", "1.2.3.4:53:53", "[::1]:", "[::1]:0",
                          "[::1]53", "[::1", "::1]", "[1.2.3.4]", "[::g]", "fe80::1%eth0", "[::1]:65536",
                          "::1:53:x"}) {
    SCOPED_TRACE(bad);
    quivarel::clear_error();
    EXPECT_EQ(quivarel::set_resolvers({"127.0.0.1", bad}), -1);
    std::string err = quivarel::g_err;
    EXPECT_EQ(err.rfind("dns_resolvers", 0), 0u) << err;
    EXPECT_NE(err.find(std::string("\"") + bad + "\""), std::string::npos) << err;
    EXPECT_EQ(quivarel::resolver_list(), good);
  }

  quivarel::clear_error();
  EXPECT_EQ(quivarel::set_resolvers({}), -1);
  EXPECT_EQ(std::string(quivarel::g_err).rfind("dns_resolvers", 0), 0u);
  EXPECT_EQ(quivarel::set_resolvers({"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"}), -1);
  EXPECT_NE(std::string(quivarel::g_err).find("1.1.1.5"), std::string::npos) << quivarel::g_err;
  EXPECT_EQ(quivarel::resolver_list(), good);

  quivarel::use_builtin_resolvers();
  std::vector<std::string> builtin = quivarel::resolver_list();
  ASSERT_EQ(builtin.size(), 2u);
  EXPECT_NE(builtin[0], builtin[1]);
  for (const std::string &r : builtin) EXPECT_EQ(r.substr(r.size() - 3), ":53");
  // Nothing is sent from here on: the next test configures local servers again.
}

}  // namespace

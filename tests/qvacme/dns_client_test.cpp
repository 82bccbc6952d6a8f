// SPDX-License-Identifier: Apache-2.0
// The c-ares transport against scripted DNS servers on 127.0.0.1: answers
// read whatever their response code, questions with or without recursion,
// silent and closed servers retried and then reported, a stop honoured.
#include "dns/dns_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "support/dns_test_server.h"

namespace {

using qvacme::CaresTransport;
using qvacme::DnsLimits;
using qvacme::DnsOutcome;
using qvacme::DnsQuestion;
using qvacme::DnsServer;
using Status = DnsOutcome::Status;

DnsLimits quick() {
  DnsLimits l;
  l.try_timeout = std::chrono::milliseconds(200);
  l.tries = 3;
  return l;
}

DnsServer server_of(const qvtest::DnsTestServer& s) { return DnsServer{"127.0.0.1", s.port()}; }

// A port of 127.0.0.1 on which nothing listens (the socket is closed again).
uint16_t closed_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool recursion_desired(const qvtest::Bytes& query) { return query.size() > 2 && (query[2] & 0x01); }

TEST(CaresTransport, AsksEachServerWithOrWithoutRecursionAndReadsAnyResponseCode) {
  qvtest::DnsTestServer answering, refusing;
  ASSERT_TRUE(answering.start() && refusing.start());
  answering.set_handler([](const qvtest::Bytes& q) -> std::optional<qvtest::Bytes> {
    qvtest::Bytes r = qvtest::txt_answer(q, {"value-1", "value-2"});
    r[2] |= 0x04;  // authoritative
    return r;
  });
  refusing.set_handler([](const qvtest::Bytes& q) -> std::optional<qvtest::Bytes> {
    qvtest::Bytes r = qvtest::txt_answer(q, {});
    r[3] = (r[3] & 0xF0) | 5;  // REFUSED
    return r;
  });

  CaresTransport dns(quick(), nullptr);
  const std::vector<DnsOutcome> out =
      dns.exchange({DnsQuestion{{server_of(answering)}, false, "_acme-challenge.a.test", qvacme::kDnsTxt},
                    DnsQuestion{{server_of(refusing)}, false, "_acme-challenge.a.test", qvacme::kDnsTxt},
                    DnsQuestion{{server_of(answering)}, true, "b.test", qvacme::kDnsTxt}});
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0].status, Status::kAnswer) << out[0].error;
  EXPECT_TRUE(out[0].reply.authoritative);
  ASSERT_EQ(out[0].reply.answers.size(), 2u);
  EXPECT_EQ(out[0].reply.answers[0].data, "value-1");
  EXPECT_EQ(out[0].reply.answers[1].data, "value-2");
  // A refusal is the server's answer to judge, not a reason to look elsewhere.
  ASSERT_EQ(out[1].status, Status::kAnswer) << out[1].error;
  EXPECT_EQ(out[1].reply.rcode, qvacme::kRcodeRefused);
  ASSERT_EQ(out[2].status, Status::kAnswer) << out[2].error;

  const auto asked = answering.settled_queries();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& q : asked)
    EXPECT_EQ(recursion_desired(q), qvtest::query_name(q) == "b.test") << qvtest::query_name(q);
  EXPECT_EQ(refusing.settled_queries().size(), 1u);
}

TEST(CaresTransport, SilentAndClosedServersAreTriedThenReported) {
  qvtest::DnsTestServer silent, answering;
  ASSERT_TRUE(silent.start() && answering.start());
  silent.set_handler([](const qvtest::Bytes&) { return std::nullopt; });
  answering.serve_txt({{"a.test", {"v"}}});

  CaresTransport dns(quick(), nullptr);
  const std::vector<DnsOutcome> out =
      dns.exchange({DnsQuestion{{server_of(silent)}, false, "a.test", qvacme::kDnsTxt},
                    DnsQuestion{{DnsServer{"127.0.0.1", closed_port()}}, false, "a.test", qvacme::kDnsTxt},
                    DnsQuestion{{server_of(answering)}, false, "a.test", qvacme::kDnsTxt}});
  EXPECT_EQ(out[0].status, Status::kNoAnswer);
  EXPECT_EQ(out[0].error, "no answer after 3 tries");
  EXPECT_EQ(out[1].status, Status::kRefused);
  EXPECT_EQ(out[1].error, "connection refused after 3 tries");
  // The others' troubles do not hold back an answer.
  EXPECT_EQ(out[2].status, Status::kAnswer) << out[2].error;
  EXPECT_EQ(silent.settled_queries().size(), 3u);
  EXPECT_EQ(answering.settled_queries().size(), 1u);
}

// A resolver's SERVFAIL, REFUSED or NOTIMP (which c-ares passes over for
// the next resolver, and sums up as "connection refused" when there is
// none) is named as what it is, and not asked again; another resolver that
// answers still serves the question. Whether the reply carries an OPT
// record (EDNS) or not makes no difference.
TEST(CaresTransport, ResolverFailuresAreNamedByTheirResponseCode) {
  const struct {
    int rcode;
    bool opt;
    const char* error;
  } cases[] = {{qvacme::kRcodeServFail, false, "server failure"}, {qvacme::kRcodeServFail, true, "server failure"},
               {qvacme::kRcodeRefused, false, "refused"},         {qvacme::kRcodeRefused, true, "refused"},
               {qvacme::kRcodeNotImp, false, "not implemented"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error) + (c.opt ? " with OPT" : " without OPT"));
    qvtest::DnsTestServer failing, answering;
    ASSERT_TRUE(failing.start() && answering.start());
    failing.set_handler([&c](const qvtest::Bytes& q) -> std::optional<qvtest::Bytes> {
      qvtest::Bytes r = qvtest::txt_answer(q, {});
      r[3] = static_cast<uint8_t>((r[3] & 0xF0) | c.rcode);
      if (c.opt) {
        r[11] = 1;  // one additional record: OPT, root owner, 1232-byte payload
        r.insert(r.end(), {0x00, 0x00, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
      }
      return r;
    });
    answering.serve_txt({{"a.test", {"v"}}});
    CaresTransport dns(quick(), nullptr);
    const std::vector<DnsOutcome> out =
        dns.exchange({DnsQuestion{{server_of(failing)}, true, "a.test", qvacme::kDnsTxt},
                      DnsQuestion{{server_of(failing), server_of(answering)}, true, "a.test", qvacme::kDnsTxt}});
    EXPECT_EQ(out[0].status, Status::kFailed);
    EXPECT_EQ(out[0].error, c.error);
    ASSERT_EQ(out[1].status, Status::kAnswer) << out[1].error;
    ASSERT_EQ(out[1].reply.answers.size(), 1u);
    EXPECT_EQ(out[1].reply.answers[0].data, "v");
    EXPECT_EQ(failing.settled_queries().size(), 2u);  // once for each question
  }
}

// Out of descriptors, no try gets a socket: the errno is named, not a
// refusal. The limit is lowered to what is open now, and given back.
TEST(CaresTransport, NoSocketNamesTheReason) {
  qvtest::DnsTestServer answering;
  ASSERT_TRUE(answering.start());
  answering.serve_txt({{"a.test", {"v"}}});
  CaresTransport dns(quick(), nullptr);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;  // every descriptor below the lowered limit
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const std::vector<DnsOutcome> out =
      dns.exchange({DnsQuestion{{server_of(answering)}, false, "a.test", qvacme::kDnsTxt}});
  for (const int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(out[0].status, Status::kFailed);
  EXPECT_EQ(out[0].error, "cannot open a socket: Too many open files after 3 tries");
  EXPECT_TRUE(answering.settled_queries().empty());
}

TEST(CaresTransport, StopEndsTheWait) {
  qvtest::DnsTestServer silent;
  ASSERT_TRUE(silent.start());
  silent.set_handler([](const qvtest::Bytes&) { return std::nullopt; });
  DnsLimits slow;
  slow.try_timeout = std::chrono::seconds(30);
  std::atomic<int> asked{0};
  // Says stop on its third call, well before the first try could end.
  CaresTransport dns(slow, [&] { return ++asked >= 3; });
  const auto out = dns.exchange({DnsQuestion{{server_of(silent)}, false, "a.test", qvacme::kDnsTxt}});
  EXPECT_EQ(out[0].status, Status::kStopped);
  EXPECT_EQ(asked.load(), 3);
}

TEST(CaresTransport, ServerTexts) {
  const struct {
    const char* text;
    bool ok;
    const char* back;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1:53"}, {"127.0.0.1:5300", true, "127.0.0.1:5300"},
      {"127.0.0.1:0", false, ""},          {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:", false, ""},           {"::1", true, "[::1]:53"},
      {"localhost", false, ""},            {"127.0.0.1:53x", false, ""},
      {"[::1]:53", true, "[::1]:53"},      {"[2001:db8::1]:5300", true, "[2001:db8::1]:5300"},
      {"[::1]", true, "[::1]:53"},         {"[::1]:", false, ""},
      {"[::1]53", false, ""},              {"[::1", false, ""},
      {"[127.0.0.1]:53", false, ""},       {"::1:53:x", false, ""},
      {"[::1]:0", false, ""},
  };
  for (const auto& c : cases) {
    DnsServer s;
    EXPECT_EQ(qvacme::parse_dns_server(c.text, s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(qvacme::to_string(s), c.back);
    }
  }
  EXPECT_EQ(qvacme::to_string(DnsServer{"2001:db8::1", 53}), "[2001:db8::1]:53");
  EXPECT_TRUE(qvacme::dns_server_routable(DnsServer{"127.0.0.2", 53}));
  EXPECT_FALSE(qvacme::dns_server_routable(DnsServer{"not-an-address", 53}));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// "reuse_connections" and "poll":"adaptive" against the scripted authority:
// connections and handshakes counted at the server, the requests' bytes,
// and the pauses of the polling through the sleep seam (never real time).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acme/sleep.h"
#include "http/https_client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/sleep_recorder.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;
using qvtest::TlsTestServer;

const char kReuse[] = ",\"reuse_connections\":true";
const char kAdaptive[] = ",\"poll\":\"adaptive\"";

// A fake whose server keeps each connection for `per_connection` requests
// (0: as long as the client sends), resuming sessions through tickets.
TlsTestServer::Options keeping(int per_connection) {
  TlsTestServer::Options o;
  o.requests_per_connection = per_connection;
  o.resumption = TlsTestServer::Resumption::kTickets;
  return o;
}

// The head of a request without its Content-Length line (the JWS bodies
// differ in their signatures), the Connection line as sent.
std::string head_of(const std::string &raw) {
  std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  const std::size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at) + 2 - at);
  return head;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

struct IssuanceCount {
  std::size_t connections, full, resumed, requests;
  std::vector<std::string> heads;
};

// One whole issuance (init to certificate) at fake with the extra members.
IssuanceCount issue(qvtest::FakeAuthority &fake, const std::string &storage, const std::string &extra) {
  const std::size_t c0 = fake.server().connections(), f0 = fake.server().full_handshakes(),
                    r0 = fake.server().resumed_handshakes();
  fake.clear_requests();
  const std::size_t sent0 = fake.server().requests().size();
  EXPECT_EQ(acme_init(fake.config(storage, extra).c_str()), 0) << acme_last_error();
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\",\"b.test\",\"c.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(acme_validate(), 0) << acme_last_error();
  EXPECT_EQ(acme_finalize(), 0) << acme_last_error();
  EXPECT_NE(std::string(acme_get_certificate()), "");
  acme_reset();  // closes what was kept, so the counts below are final
  IssuanceCount run{fake.server().connections() - c0, fake.server().full_handshakes() - f0,
          fake.server().resumed_handshakes() - r0, 0, {}};
  const auto raw = fake.server().requests();
  for (std::size_t i = sent0; i < raw.size(); i++) run.heads.push_back(head_of(raw[i]));
  run.requests = run.heads.size();
  return run;
}

class SpeedOptionsTest : public ::testing::Test {
 protected:
  qvtest::SleepRecorder sleeps;
  qvtest::TempDir dir;
};

// Without the member every request has a connection and a full handshake of
// its own; with it, one connection carries the whole issuance while the
// server keeps it, and a server that closes it after every few requests is
// reconnected to with its session resumed. The requests are the same bytes
// but for the Connection line.
TEST_F(SpeedOptionsTest, ReuseConnectionsCountsConnectionsAndHandshakes) {
  const struct {
    const char *name;
    int per_connection;
  } servers[] = {{"server keeps the connection", 0}, {"server closes after 4 requests", 4}};
  for (const auto &sv : servers) {
    SCOPED_TRACE(sv.name);
    qvtest::FakeAuthority fake(keeping(sv.per_connection));
    ASSERT_TRUE(fake.ok());
    const std::string storage = dir.file(std::string("state-") + std::to_string(sv.per_connection));
    const IssuanceCount plain = issue(fake, storage, "");
    const IssuanceCount kept = issue(fake, storage, kReuse);
    // The second init's directory fetch is answered after an account key
    // exists, so both runs make the same requests.
    ASSERT_EQ(plain.requests, kept.requests);
    ASSERT_GT(plain.requests, 10u);
    EXPECT_EQ(plain.connections, plain.requests);
    EXPECT_EQ(plain.full, plain.requests);
    EXPECT_EQ(plain.resumed, 0u);
    if (sv.per_connection == 0) {
      // acme_reset fetches the directory once more, over a new connection.
      EXPECT_EQ(kept.connections, 2u);
      EXPECT_EQ(kept.full, 2u);
      EXPECT_EQ(kept.resumed, 0u);
    } else {
      const std::size_t before_reset = kept.requests - 1;
      const std::size_t expected = (before_reset + 3) / 4 + 1;
      EXPECT_EQ(kept.connections, expected);
      EXPECT_EQ(kept.full, 2u);
      EXPECT_EQ(kept.resumed, expected - 2);
    }
    for (std::size_t i = 0; i < plain.requests; i++) {
      EXPECT_NE(plain.heads[i].find("\r\nConnection: close\r\n"), std::string::npos) << plain.heads[i];
      EXPECT_EQ(replace_all(kept.heads[i], "\r\nConnection: keep-alive\r\n", "\r\nConnection: close\r\n"),
                plain.heads[i]);
    }
  }
}

// Counts the requests whose request line begins with line.
std::size_t sent(qvtest::FakeAuthority &fake, const std::string &line) {
  std::size_t n = 0;
  for (const std::string &raw : fake.server().requests()) n += raw.rfind(line, 0) == 0;
  return n;
}

// Drops the connection, without a byte of answer, after the authority has
// carried out the first `times` requests whose line begins with line.
void drop_answers(qvtest::FakeAuthority &fake, const std::string &line, int times) {
  auto left = std::make_shared<int>(times);
  fake.server().set_fault_picker([left, line](const std::string &raw) {
    if (raw.rfind(line, 0) != 0 || *left == 0) return TlsTestServer::Misbehaviour::kNone;
    --*left;
    return TlsTestServer::Misbehaviour::kDropAnswer;
  });
}

// The authority carries out a request that changes state and its answer
// is lost with the kept connection: the call fails saying it may have been
// done, and the request went exactly once (one order, one challenge
// answer...). A request that only reads is sent again over a new
// connection, once; a second loss fails.
TEST_F(SpeedOptionsTest, LostAnswersAreNeverFollowedByASecondStateChange) {
  static const char kDomains[] = "{\"domains\":[\"a.test\"]}";
  using Call = int (*)();
  // An order first also registers the account.
  static const Call order = [] { return acme_order(kDomains); };
  const Call validated = [] { return acme_order(kDomains) == 0 ? acme_validate() : -1; };
  const struct {
    const char *name;
    Call before;       // brings the flow up to the step
    const char *line;  // how the step's request line begins
    const char *path;
    Call call;
    bool reads;
  } steps[] = {
      {"newOrder", order, "POST /order ", "/order", order, false},
      {"authorization fetch", order, "POST /authz/0 ", "/authz/0", order, true},
      {"challenge", order, "POST /chal/0 ", "/chal/0", acme_validate, false},
      {"finalize", validated, "POST /finalize/1 ", "/finalize/1", acme_finalize, false},
      {"order poll", validated, "POST /order/1 ", "/order/1", acme_finalize, true},
      {"account lookup", [] { return order() == 0 ? acme_reset() : -1; }, "POST /acct ", "/acct",
       acme_find_account, true},
      {"account fetch", order, "POST /acct/1 ", "/acct/1", acme_account_fetch, true},
      {"account update", order, "POST /acct/1 ", "/acct/1",
       [] { return acme_account_update("{\"contact\":[\"mailto:a@x.test\"]}"); }, false},
      {"account deactivation", order, "POST /acct/1 ", "/acct/1", acme_account_deactivate, false},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.name);
    qvtest::FakeAuthority fake(keeping(0));
    ASSERT_TRUE(fake.ok());
    fake.on("/acct/1", [](const AcmeRequest &) { return AcmeReply{200, "{\"status\":\"valid\"}"}; });
    ASSERT_EQ(acme_init(fake.config(dir.file(st.name), kReuse).c_str()), 0) << acme_last_error();
    ASSERT_EQ(st.before(), 0) << acme_last_error();
    const std::size_t before = sent(fake, st.line), c0 = fake.server().connections();
    drop_answers(fake, st.line, 1);
    const int rc = st.call();
    if (st.reads) {
      EXPECT_EQ(rc, 0) << acme_last_error();
      EXPECT_EQ(sent(fake, st.line) - before, 2u);
      EXPECT_EQ(fake.server().connections() - c0, 1u);  // the one reopening
      EXPECT_STREQ(acme_last_error(), "");
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(sent(fake, st.line) - before, 1u);
      EXPECT_EQ(std::string(acme_last_error()), "no answer from 127.0.0.1 to POST " + fake.base_url() + st.path +
                                                    "; it may have been carried out: the connection was closed");
    }
    fake.server().set_fault_picker(nullptr);
    acme_reset();
  }

  // A read lost twice in a row is not sent a third time.
  qvtest::FakeAuthority fake(keeping(0));
  ASSERT_TRUE(fake.ok());
  ASSERT_EQ(acme_init(fake.config(dir.path(), kReuse).c_str()), 0) << acme_last_error();
  drop_answers(fake, "POST /authz/0 ", 2);
  EXPECT_EQ(acme_order(kDomains), -1);
  EXPECT_EQ(sent(fake, "POST /authz/0 "), 2u);
  EXPECT_EQ(std::string(acme_last_error()), "malformed HTTP response from 127.0.0.1");
  fake.server().set_fault_picker(nullptr);

  // The exported request always has a connection of its own.
  acme_http_response r;
  ASSERT_EQ(acme_https_request("GET", fake.directory_url().c_str(), nullptr, nullptr, 0, &r), 0)
      << acme_last_error();
  free(r.body);
  EXPECT_NE(fake.server().last_request().find("\r\nConnection: close\r\n"), std::string::npos);
}

// Whatever the answer to keyChange, the request goes once: the new key
// has been authorised or not, and only a lookup can tell which.
TEST_F(SpeedOptionsTest, KeyChangeGoesOnceWhenItsAnswerIsLost) {
  qvtest::FakeAuthority fake(keeping(0));
  ASSERT_TRUE(fake.ok());
  ASSERT_EQ(acme_init(fake.config(dir.path(), kReuse).c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();  // registers the account
  drop_answers(fake, "POST /key-change ", 1);
  acme_account_key_rollover();
  EXPECT_EQ(sent(fake, "POST /key-change "), 1u);
}

// A revocation whose answer is lost is asked for once more: alreadyRevoked
// then means the first one was carried out, and the call succeeds (the
// key compromise is recorded). Only one revocation is carried out. A
// second loss fails; alreadyRevoked to a first request stays a refusal.
TEST_F(SpeedOptionsTest, LostRevocationAnswersAreAskedAgain) {
  for (const char *extra : {kReuse, ""}) {
    SCOPED_TRACE(*extra ? "kept connections" : "a connection each");
    qvtest::FakeAuthority fake(keeping(0));
    ASSERT_TRUE(fake.ok());
    const std::string storage = dir.file(*extra ? "kept" : "each");
    ASSERT_EQ(acme_init(fake.config(storage, extra).c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
    const std::string chain = acme_get_certificate(), key = acme_get_private_key();
    auto revoked = std::make_shared<int>(0);
    fake.on("/revoke", [revoked](const AcmeRequest &) -> std::optional<AcmeReply> {
      if (++*revoked == 1) return AcmeReply{200, ""};
      return AcmeReply{400, "{\"type\":\"urn:ietf:params:acme:error:alreadyRevoked\"}"};
    });
    drop_answers(fake, "POST /revoke ", 1);
    ASSERT_EQ(acme_revoke(chain.c_str(), 1), 0) << acme_last_error();
    EXPECT_EQ(sent(fake, "POST /revoke "), 2u);
    EXPECT_EQ(*revoked, 2);  // one revocation, then one question
    EXPECT_STREQ(acme_last_problem(), "{}");
    // The compromised key is refused from now on.
    EXPECT_EQ(acme_order(("{\"domains\":[\"a.test\"],\"private_key\":\"" +
                          [&] {
                            std::string k;
                            for (char c : key) k += c == '\n' ? std::string("\\n") : std::string(1, c);
                            return k;
                          }() +
                          "\"}")
                             .c_str()),
              -1);

    drop_answers(fake, "POST /revoke ", 2);
    EXPECT_EQ(acme_revoke(chain.c_str(), 0), -1);
    EXPECT_EQ(sent(fake, "POST /revoke "), 4u);
    const std::string lost = "no answer from 127.0.0.1 to POST " + fake.base_url() +
                             "/revoke; it may have been carried out: the connection was closed";
    EXPECT_EQ(std::string(acme_last_error()), lost + "; asked again: " + lost);

    fake.server().set_fault_picker(nullptr);
    EXPECT_EQ(acme_revoke(chain.c_str(), 0), -1);
    EXPECT_EQ(sent(fake, "POST /revoke "), 5u);
    EXPECT_EQ(std::string(acme_last_error()).rfind("revocation HTTP 400: ", 0), 0u) << acme_last_error();
    acme_reset();
  }
}

// Answers that end the connection's use: "Connection: close", and a body
// that only the end of the stream ends. A chunked answer ends with its last
// chunk, and the connection carries the next request.
TEST_F(SpeedOptionsTest, KeptOnlyAfterAnAnswerThatAllowsIt) {
  const struct {
    const char *name;
    std::string answer;
    bool kept;
  } cases[] = {
      {"length", qvtest::http_answer(200, "hello"), true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
      {"chunked with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: y\r\n\r\n",
       true},
      {"Connection: close", qvtest::http_answer(200, "hello", "Connection: Close\r\n"), false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer::Options o;
    o.requests_per_connection = 0;
    const std::string answer = c.answer;
    TlsTestServer server([answer](const std::string &) { return answer; }, o);
    ASSERT_TRUE(server.ok()) << server.error();
    for (int i = 0; i < 3; i++) {
      acme_http_response r;
      ASSERT_EQ(quivarel::https_request("GET", (server.base_url() + "/").c_str(), nullptr, nullptr, 1, &r,
                                        nullptr, quivarel::Persist::kReuse),
                0)
          << acme_last_error();
      EXPECT_EQ(std::string(r.body, r.body_len), "hello");
      free(r.body);
    }
    EXPECT_EQ(server.connections(), c.kept ? 1u : 3u);
    quivarel::forget_tls_sessions();
  }
}

TEST(AdaptivePause, GrowsToTheCeilingWithRetryAfterAsFloor) {
  const struct {
    int round;
    unsigned ceiling;
    long long retry_after;
    unsigned ms;
  } cases[] = {
      {0, 3000, -1, 10},    {1, 3000, -1, 990},  {2, 3000, -1, 1500},  {3, 3000, -1, 3000},
      {29, 3000, -1, 3000}, {2, 2000, -1, 1500}, {3, 2000, -1, 2000},  {1, 800, -1, 800},
      {-1, 3000, -1, 3000}, {0, 3000, 0, 10},    {0, 3000, 1, 1000},   {7, 3000, 7, 7000},
      {2, 3000, 2, 2000},   {0, 3000, 60, 60000}, {0, 3000, 2147483647, quivarel::kMaxPollPauseMs},
  };
  for (const auto &c : cases)
    EXPECT_EQ(quivarel::adaptive_pause_ms(c.round, c.ceiling, c.retry_after), c.ms)
        << c.round << " " << c.ceiling << " " << c.retry_after;
}

class AdaptivePollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    ASSERT_EQ(acme_init(fake.config(dir.path(), kAdaptive).c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"b.test\",\"c.test\"]}"), 0) << acme_last_error();
    fake.clear_requests();
    sleeps.clear();
  }
  // The validation of authorization i runs through the first rounds[i]
  // pauses and ends in round rounds[i] (0 for the first) with ends[i],
  // "valid" by default.
  void validation_script(std::vector<size_t> rounds, std::vector<std::string> ends = {}) {
    ends.resize(rounds.size(), "valid");
    fake.set_validation([rounds, ends](int i) {
      return qvtest::SleepRecorder::pauses_taken() > rounds[i] ? ends[i] : std::string("pending");
    });
  }
  // Every answer to the order's address carries the extra header lines.
  void order_headers(const std::string &headers) {
    fake.on("/order/1", [this, headers](const AcmeRequest &req) {
      AcmeReply reply = fake.default_reply(req);
      reply.headers += headers;
      return reply;
    });
  }
  // The documents fetched after the challenges were answered.
  std::vector<std::string> polled() const {
    std::vector<std::string> paths;
    for (const auto &r : fake.requests())
      if (r.path.rfind("/chal/", 0) != 0) paths.push_back(r.path);
    return paths;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (int i = 0; i < g.authz_count; i++) out.push_back(g.authz[i].status);
    return out;
  }
  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

// One request a round, the order's, whatever the number of names: it says
// "ready" once the last authorization is valid, and then every one is
// marked valid unfetched. The pauses grow to the fixed three seconds. An
// authority that decides at once is asked once.
TEST_F(AdaptivePollTest, PollsTheOrderEachRound) {
  validation_script({0, 2, 5});
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  EXPECT_EQ(sleeps.milliseconds(), (std::vector<unsigned>{10, 990, 1500, 3000, 3000, 3000}));
  EXPECT_TRUE(sleeps.seconds().empty());
  EXPECT_EQ(polled(), std::vector<std::string>(6, "/order/1"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"valid", "valid", "valid"}));
  EXPECT_STREQ(g.state, "validated");

  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"b.test\"]}"), 0) << acme_last_error();
  fake.clear_requests();
  sleeps.clear();
  validation_script({0, 0});
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  EXPECT_EQ(sleeps.milliseconds(), (std::vector<unsigned>{10}));
  EXPECT_EQ(polled(), (std::vector<std::string>{"/order/1"}));
}

// A Retry-After longer than the schedule's pause sets the next pause.
TEST_F(AdaptivePollTest, RetryAfterIsAFloor) {
  validation_script({2, 2, 2});
  order_headers("Retry-After: 5\r\n");
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  EXPECT_EQ(sleeps.milliseconds(), (std::vector<unsigned>{10, 5000, 5000}));
}

// Once the order stops saying "pending", the undecided authorizations are
// fetched in that round and every round after: the first invalid one ends
// the wait with the authority's reason and problem document, and the host
// sees each authorization's status as far as it was learnt.
TEST_F(AdaptivePollTest, OrderThatStopsSayingPending) {
  // acme_last_problem as the host reads it: the challenge's error, or "{}".
  const std::string problem =
      "{\"status\":0,\"type\":\"urn:ietf:params:acme:error:unauthorized\",\"detail\":\"no TXT record at "
      "_acme-challenge.b.test\",\"subproblems\":[],\"retry_after\":0}";
  const struct {
    const char *name;
    std::vector<size_t> rounds;
    std::vector<std::string> ends;
    std::string order;  // the order's answer before finalization, "" for the default
    int result;
    std::vector<std::string> polled;
    std::vector<std::string> statuses;
    std::string error, problem;
  } cases[] = {
      {"b.test invalid in round 3, c.test still pending",
       {0, 3, 100},
       {"valid", "invalid"},
       "",
       -1,
       {"/order/1", "/order/1", "/order/1", "/order/1", "/authz/0", "/authz/1"},
       {"valid", "invalid", "pending"},
       "authorization invalid: no TXT record at _acme-challenge.b.test",
       problem},
      {"b.test invalid at once, a.test undecided before it",
       {4, 0, 0},
       {"valid", "invalid", "valid"},
       "",
       -1,
       {"/order/1", "/authz/0", "/authz/1"},
       {"pending", "invalid", "pending"},
       "authorization invalid: no TXT record at _acme-challenge.b.test",
       problem},
      {"an order without a status: the authorizations from then on",
       {0, 1, 2},
       {},
       "{}",
       0,
       {"/order/1", "/authz/0", "/authz/1", "/authz/2", "/authz/1", "/authz/2", "/authz/2"},
       {"valid", "valid", "valid"},
       "",
       "{}"},
      {"an invalid order whose authorizations are valid",
       {0, 0, 0},
       {},
       "{\"status\":\"invalid\"}",
       0,
       {"/order/1", "/authz/0", "/authz/1", "/authz/2"},
       {"valid", "valid", "valid"},
       "",
       "{}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\",\"b.test\",\"c.test\"]}"), 0) << acme_last_error();
    fake.clear_requests();
    sleeps.clear();
    validation_script(c.rounds, c.ends);
    const std::string order = c.order;
    fake.on("/order/1", [order](const AcmeRequest &) -> std::optional<AcmeReply> {
      if (order.empty()) return std::nullopt;
      return AcmeReply{200, order};
    });
    EXPECT_EQ(acme_validate(), c.result);
    EXPECT_EQ(polled(), c.polled);
    EXPECT_EQ(statuses(), c.statuses);
    EXPECT_EQ(std::string(acme_last_error()), c.error);
    EXPECT_EQ(std::string(acme_last_problem()), c.problem);
    EXPECT_STREQ(g.state, c.result == 0 ? "validated" : "ordered");
  }
}

// The limits stay: 30 rounds, the order asked in each, then the
// authorizations once, for the message that names the first undecided one.
TEST_F(AdaptivePollTest, LimitsAndFailures) {
  validation_script({100, 100, 100});
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(std::string(acme_last_error()), "authorization for a.test ended: pending");
  EXPECT_EQ(sleeps.milliseconds().size(), 30u);
  EXPECT_EQ(sleeps.milliseconds().back(), 3000u);
  std::vector<std::string> expected(30, "/order/1");
  for (const char *a : {"/authz/0", "/authz/1", "/authz/2"}) expected.push_back(a);
  EXPECT_EQ(polled(), expected);
  EXPECT_STREQ(g.state, "ordered");

  // An order that cannot be fetched ends the wait as an authorization would.
  fake.clear_requests();
  fake.on("/order/1", [](const AcmeRequest &) { return AcmeReply{500, "x"}; });
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(std::string(acme_last_error()), "order poll HTTP 500");
  EXPECT_EQ(polled(), (std::vector<std::string>{"/order/1"}));
}

// The order poll follows the same schedule up to its fixed two seconds,
// and keeps its 30 polls.
TEST_F(AdaptivePollTest, OrderPoll) {
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  sleeps.clear();
  auto polls = std::make_shared<int>(0);
  fake.on("/order/1", [polls](const AcmeRequest &) -> std::optional<AcmeReply> {
    if (++*polls < 9) return AcmeReply{200, "{\"status\":\"processing\"}"};
    return std::nullopt;
  });
  ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
  EXPECT_EQ(sleeps.milliseconds(), (std::vector<unsigned>{10, 990, 1500, 2000, 2000, 2000, 2000, 2000, 2000}));

  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  ASSERT_EQ(acme_validate(), 0) << acme_last_error();
  sleeps.clear();
  fake.on("/order/1", [](const AcmeRequest &) { return AcmeReply{200, "{\"status\":\"processing\"}"}; });
  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(std::string(acme_last_error()), "order never reached valid (status=processing)");
  EXPECT_EQ(sleeps.milliseconds().size(), 30u);
}

// Values other than those documented are refused by acme_init.
TEST_F(SpeedOptionsTest, RefusesOtherValues) {
  qvtest::FakeAuthority fake;
  ASSERT_TRUE(fake.ok());
  const struct {
    const char *extra;
    const char *error;
  } cases[] = {
      {",\"reuse_connections\":\"true\"", "reuse_connections must be true or false"},
      {",\"reuse_connections\":1", "reuse_connections must be true or false"},
      {",\"poll\":\"fast\"", "poll must be \"adaptive\" or \"fixed\""},
      {",\"poll\":true", "poll must be \"adaptive\" or \"fixed\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(acme_init(fake.config(dir.path(), c.extra).c_str()), -1) << c.extra;
    EXPECT_EQ(std::string(acme_last_error()), c.error);
  }
  ASSERT_EQ(acme_init(fake.config(dir.path(), ",\"reuse_connections\":false,\"poll\":\"fixed\"").c_str()), 0)
      << acme_last_error();
  EXPECT_FALSE(quivarel::g_speed.reuse_connections);
  EXPECT_FALSE(quivarel::g_speed.adaptive_poll);
}

}  // namespace

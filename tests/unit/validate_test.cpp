// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acme/client.h"
#include "acme/sleep.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/sleep_recorder.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  }
  void order(const std::string &json = "{\"domains\":[\"a.test\",\"b.test\"]}") {
    ASSERT_EQ(acme_order(json.c_str()), 0) << acme_last_error();
    fake.clear_requests();
  }
  void authz_always(const std::string &status, const std::string &extra = "") {
    fake.on("/authz/", [status, extra](const AcmeRequest &) {
      return AcmeReply{200, "{\"status\":\"" + status + "\"" + extra + "}"};
    });
  }
  std::string error() const { return acme_last_error(); }
  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

TEST_F(ValidateTest, AnswersThenWaitsForEachAuthorization) {
  order();
  ASSERT_EQ(acme_validate(), 0) << error();
  EXPECT_STREQ(g.state, "validated");
  std::vector<std::string> paths;
  for (const auto &r : fake.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/chal/0", "/chal/1", "/authz/0", "/authz/1"}));
  EXPECT_EQ(fake.requests_to("/chal/0")[0].jws.payload, "{}");
  EXPECT_EQ(sleeps.seconds(), (std::vector<unsigned>{3, 3}));  // one sleep before each poll
  EXPECT_STREQ(g.authz[1].status, "valid");
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "no active order");
}

TEST_F(ValidateTest, NothingToDoWhenEverythingIsValid) {
  fake.set_authz_status(0, "valid");
  fake.set_authz_status(1, "valid");
  order();
  ASSERT_EQ(acme_validate(), 0) << error();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(sleeps.seconds().empty());
}

TEST_F(ValidateTest, RefusedOutsideOrdered) {
  EXPECT_EQ(acme_validate(), -1);  // "inited"
  EXPECT_EQ(error(), "no active order");
  EXPECT_TRUE(fake.requests_to("/chal").empty());
}

TEST_F(ValidateTest, ChallengeRefused) {
  order();
  fake.on("/chal/0", [](const AcmeRequest &) { return AcmeReply{403, std::string(400, 'u')}; });
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "challenge respond HTTP 403: " + std::string(300, 'u'));
  EXPECT_EQ(fake.requests().size(), 1u);  // nothing answered or polled after it
  EXPECT_STREQ(g.state, "ordered");
}

TEST_F(ValidateTest, PendingToTheEnd) {
  order("{\"domains\":[\"a.test\"]}");
  authz_always("pending");
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "authorization for a.test ended: pending");
  EXPECT_EQ(sleeps.seconds().size(), 30u);
  EXPECT_EQ(fake.requests_to("/authz/").size(), 30u);
  EXPECT_STREQ(g.authz[0].status, "pending");
}

TEST_F(ValidateTest, InvalidWithAndWithoutDetail) {
  order("{\"domains\":[\"a.test\"]}");
  authz_always("invalid", ",\"challenges\":[{\"error\":{\"detail\":\"no TXT \\\"x\\\" found\"}}]");
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "authorization invalid: no TXT \\");  // stops before the escaped quote
  EXPECT_STREQ(g.authz[0].status, "invalid");
  EXPECT_EQ(sleeps.seconds().size(), 1u);

  // Raw control bytes in the detail do not reach the message.
  authz_always("invalid", ",\"challenges\":[{\"error\":{\"detail\":\"no\r\nTXT\x1b[2K\"}}]");
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "authorization invalid: no  TXT?[2K");

  authz_always("invalid");
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "authorization for a.test ended: invalid");
}

TEST_F(ValidateTest, PollErrorsAndOddDocuments) {
  order("{\"domains\":[\"a.test\"]}");
  fake.on("/authz/", [](const AcmeRequest &) { return AcmeReply{500, "x"}; });
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "authz poll HTTP 500");
  EXPECT_STREQ(g.authz[0].status, "pending");  // left as it was

  // No status member: still "pending"; a 40-character status is cut to 31.
  int polls = 0;
  fake.on("/authz/", [&polls](const AcmeRequest &) {
    return ++polls < 3 ? AcmeReply{200, "{\"other\":1}"}
                       : AcmeReply{200, "{\"status\":\"" + std::string(40, 's') + "\"}"};
  });
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "authorization for a.test ended: " + std::string(31, 's'));
}

TEST_F(ValidateTest, RecordWithoutChallengeIsOnlyPolled) {
  order("{\"domains\":[\"a.test\"]}");
  g.authz[0].challenge_url[0] = '\0';
  authz_always("valid");
  ASSERT_EQ(acme_validate(), 0) << error();
  EXPECT_TRUE(fake.requests_to("/chal").empty());
  EXPECT_EQ(fake.requests_to("/authz/").size(), 1u);
}

TEST_F(ValidateTest, CancelEndsTheWaitUnderWayOrTheNextOne) {
  order("{\"domains\":[\"a.test\"]}");
  auto pending = std::make_shared<bool>(true);
  fake.on("/authz/", [pending](const AcmeRequest &) -> std::optional<AcmeReply> {
    if (*pending) return AcmeReply{200, "{\"status\":\"pending\"}"};
    return std::nullopt;
  });
  sleeps.cancel_during(2);  // the second wait: one poll was sent before it
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "cancelled while waiting for the authorizations");
  EXPECT_EQ(fake.requests_to("/authz/").size(), 1u);
  EXPECT_STREQ(g.state, "ordered");
  EXPECT_STREQ(g.authz[0].status, "pending");

  // Still in force: the next request ends at its first network wait, so
  // nothing more reaches the authority and no pause begins.
  fake.clear_requests();
  sleeps.clear();
  EXPECT_EQ(acme_validate(), -1);
  EXPECT_EQ(error(), "cancelled while waiting for 127.0.0.1");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(sleeps.seconds().empty());
  EXPECT_STREQ(g.state, "ordered");

  // acme_reset lifts it; the authority now behaves as by default.
  *pending = false;
  ASSERT_EQ(acme_reset(), 0) << error();
  order("{\"domains\":[\"a.test\"]}");
  EXPECT_EQ(acme_validate(), 0) << error();
  EXPECT_EQ(sleeps.seconds().size(), 1u);
}

// An authority that takes the answer to a challenge and then says nothing:
// acme_cancel from another thread ends the call long before the transport's
// own 30 s limit (the bound only catches a hang).
TEST_F(ValidateTest, CancelEndsARequestLeftUnanswered) {
  order("{\"domains\":[\"a.test\"]}");
  using Mode = qvtest::TlsTestServer::Misbehaviour;
  fake.server().set_fault_picker([](const std::string &raw) {
    return raw.rfind("POST /chal/", 0) == 0 ? Mode::kNeverAnswer : Mode::kNone;
  });
  const size_t before = fake.server().requests().size();
  std::thread canceller([this, before] {
    for (int i = 0; i < 1000 && fake.server().requests().size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    acme_cancel();
  });
  EXPECT_EQ(acme_validate(), -1);
  canceller.join();
  EXPECT_EQ(error(), "cancelled while waiting for 127.0.0.1");
  ASSERT_EQ(fake.server().requests().size(), before + 1);
  EXPECT_EQ(fake.server().requests().back().rfind("POST /chal/0 ", 0), 0u);
  EXPECT_STREQ(g.state, "ordered");
  EXPECT_TRUE(sleeps.seconds().empty());
}

// The real sleep, cut short by acme_cancel from a signal handler; without a
// cancel it still lasts its whole seconds.
TEST(PollPause, RealSleepEndsOnCancelFromASignalHandler) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) { acme_cancel(); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval in_100ms{};
  in_100ms.it_value.tv_usec = 100 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &in_100ms, nullptr), 0);
  EXPECT_EQ(quivarel::poll_pause(100000, "the test"), -1);  // would hang the test when not cut short
  EXPECT_STREQ(acme_last_error(), "cancelled while waiting for the test");
  sigaction(SIGALRM, &old, nullptr);

  quivarel::clear_cancel();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quivarel::poll_pause(1, "the test"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "acme/client.h"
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

}  // namespace

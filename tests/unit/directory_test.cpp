// SPDX-License-Identifier: Apache-2.0
// The directory's meta: acme_directory_info and the profiles acme_order may ask for.
#include <gtest/gtest.h>

#include <string>

#include "acme/client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/json_check.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
  // acme_init against a directory with these members after the three URLs.
  int init_with(const std::string &members) {
    const std::string base = fake.base_url();
    fake.on("/dir", [base, members](const AcmeRequest &) {
      return AcmeReply{200, "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base +
                                "/acct\",\"newOrder\":\"" + base + "/order\"" + members + "}"};
    });
    const int rc = acme_init(fake.config(dir.path()).c_str());
    fake.clear_requests();
    return rc;
  }
  std::string info() const { return acme_directory_info(); }
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

TEST_F(DirectoryTest, InfoDescribesTheAuthority) {
  ASSERT_EQ(init_with(",\"renewalInfo\":\"https://ca/ari\",\"meta\":{"
                      "\"termsOfService\":\"https://ca/terms.pdf\",\"website\":\"https://ca/\","
                      "\"caaIdentities\":[\"ca.example\",\"ca.example.net\"],"
                      "\"accountHashPrefix\":\"https://ca/account-hash/\","
                      "\"externalAccountRequired\":false,"
                      "\"profiles\":{\"classic\":\"The profile you know\","
                      "\"tlsserver\":\"https://ca/docs#tlsserver\"}}"),
            0)
      << acme_last_error();
  EXPECT_EQ(info(),
            "{\"profiles\":{\"classic\":\"The profile you know\","
            "\"tlsserver\":\"https://ca/docs#tlsserver\"},\"external_account_required\":false,"
            "\"renewal_info\":true,\"terms_of_service\":\"https://ca/terms.pdf\","
            "\"caa_identities\":[\"ca.example\",\"ca.example.net\"],\"website\":\"https://ca/\","
            "\"account_hash_prefix\":\"https://ca/account-hash/\",\"proxy\":\"\"}");
  // Another buffer user rewrites the text; the next call builds it again.
  acme_status();
  EXPECT_EQ(info().rfind("{\"profiles\":", 0), 0u);

  // A directory without meta says nothing, in the same shape.
  ASSERT_EQ(init_with(""), 0);
  EXPECT_EQ(info(),
            "{\"profiles\":{},\"external_account_required\":false,\"renewal_info\":false,"
            "\"terms_of_service\":\"\",\"caa_identities\":[],\"website\":\"\",\"account_hash_prefix\":\"\",\"proxy\":\"\"}");
}

TEST_F(DirectoryTest, InfoIsEmptyUntilInitSucceeds) {
  EXPECT_EQ(init_with(",\"meta\":{\"website\":\"https://ca/\"}"), 0);
  EXPECT_NE(info(), "");
  acme_set_error("kept");
  EXPECT_EQ(acme_init("{}"), -1);
  EXPECT_EQ(info(), "");
  EXPECT_STREQ(acme_last_error(), "directory_url required");
  // A failure after the directory was read shows nothing of it either.
  fake.on("/dir", [](const AcmeRequest &) { return AcmeReply{500, "{}"}; });
  EXPECT_EQ(acme_init(fake.config(dir.path()).c_str()), -1);
  EXPECT_EQ(info(), "");
  ASSERT_EQ(acme_reset(), 0);
  EXPECT_EQ(info(), "");
}

TEST_F(DirectoryTest, InfoIsValidJsonWhateverTheDirectorySays) {
  const std::string long_description = std::string(250, 'd') + "\\u00e9\\n" + std::string(40, 'e');
  std::string many;
  for (int i = 0; i < 20; i++) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"d\"";
  const struct {
    std::string meta;
    const char *expr;  // evaluated over the parsed info as d
    std::string want;
  } cases[] = {
      // Escapes stay as the authority wrote them; a raw control byte is escaped.
      {"\"website\":\"a\\\"b\\\\c\\u00e9\"", "d['website']", "a\"b\\cé"},
      {"\"profiles\":{\"x\":\"tab\there\"}", "d['profiles']['x']", "tab\there"},
      {"\"profiles\":{\"caf\\u00e9\":\"\"}", "list(d['profiles'])", "[\"caf\\u00e9\"]"},
      // Cut whole: never inside an escape sequence.
      {"\"profiles\":{\"x\":\"" + long_description + "\"}", "len(d['profiles']['x'])", "250"},
      // ... nor inside a UTF-8 character.
      {"\"profiles\":{\"x\":\"" + std::string(254, 'd') + "\xC3\xA9\"}", "len(d['profiles']['x'])",
       "254"},
      // Too long to be a URL: left out rather than cut.
      {"\"termsOfService\":\"https://" + std::string(600, 't') + "\"", "d['terms_of_service']", ""},
      {"\"profiles\":{" + many + "}", "len(d['profiles'])", "16"},
      {"\"profiles\":{\"a\":{\"nested\":1},\"b\":7}", "d['profiles']", "{\"a\": \"\", \"b\": \"\"}"},
      {"\"profiles\":[\"a\"]", "d['profiles']", "{}"},
      {"\"caaIdentities\":\"ca.example\"", "d['caa_identities']", "[]"},
      {"\"caaIdentities\":[\"a\",7,\"b\"]", "d['caa_identities']", "[\"a\", \"b\"]"},
      {"\"externalAccountRequired\":\"true\"", "d['external_account_required']", "false"},
      {"\"externalAccountRequired\":true", "d['external_account_required']", "true"},
      // A surrogate escape without its partner becomes U+FFFD.
      {"\"profiles\":{\"x\":\"a\\udc00b\"}", "d['profiles']['x']", "a\xEF\xBF\xBD" "b"},
      // An escaped pair across the cut goes whole: here it is dropped.
      {"\"profiles\":{\"x\":\"" + std::string(249, 'd') + "\\ud83d\\ude00\"}",
       "len(d['profiles']['x'])", "249"},
      {"\"profiles\":{\"x\":\"" + std::string(243, 'd') + "\\ud83d\\ude00\"}",
       "d['profiles']['x'][-1]", "\xF0\x9F\x98\x80"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(init_with(",\"meta\":{" + c.meta + "}"), 0) << c.meta << ": " << acme_last_error();
    EXPECT_EQ(qvtest::json_eval(info(), c.expr), c.want) << c.meta << "\n" << info();
  }
}

// Members the library does not use may be of any size: the three URLs and
// the meta are read whatever stands next to them.
TEST_F(DirectoryTest, LargeDirectoriesAreRead) {
  std::string profiles, vendor = "[0", nested = "\"x\"";
  for (int i = 0; i < 58; i++) profiles += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"d\"";
  for (int i = 1; i < 120; i++) vendor += "," + std::to_string(i);
  vendor += "]";
  for (int i = 0; i < 100; i++) nested = "{\"n\":" + nested + ",\"m\":[1,2]}";
  const struct {
    std::string members;
    const char *expr;
    std::string want;
  } cases[] = {
      {",\"meta\":{\"profiles\":{" + profiles + "}}", "len(d['profiles'])", "16"},
      {",\"vendor\":" + vendor + ",\"meta\":{\"website\":\"https://ca/\"}", "d['website']",
       "https://ca/"},
      {",\"meta\":{\"deep\":" + nested + ",\"website\":\"https://ca/\"}", "d['website']",
       "https://ca/"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(init_with(c.members), 0) << acme_last_error();
    EXPECT_EQ(qvtest::json_eval(info(), c.expr), c.want) << info();
    EXPECT_NE(std::string(g.new_order_url).find("/order"), std::string::npos);
  }
  // The profiles that were not kept are still the authority's to judge.
  ASSERT_EQ(init_with(",\"meta\":{\"profiles\":{" + profiles + "}}"), 0);
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"],\"profile\":\"p57\"}"), 0) << acme_last_error();
}

// The names are compared as the characters they stand for; the request's
// text is sent as it was written.
TEST_F(DirectoryTest, ProfileReachesTheNewOrderByteForByte) {
  ASSERT_EQ(init_with(",\"meta\":{\"profiles\":{\"classic\":\"c\",\"short\\u006Cived\":\"s\","
                      "\"caf\\u00e9\":\"e\",\"\\ud83d\\ude00\":\"g\"}}"),
            0);
  for (const std::string profile : {"classic", "short\\u006Cived", "cl\\u0061ssic", "\\u0063lassic",
                                    "shortlived", "short\\u006cived", "caf\xC3\xA9", "caf\\u00E9",
                                    "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"}) {
    SCOPED_TRACE(profile);
    fake.clear_requests();
    ASSERT_EQ(acme_order(("{\"profile\":\"" + profile + "\",\"domains\":[\"a.test\"]}").c_str()), 0)
        << acme_last_error();
    const auto sent = fake.requests_to("/order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].jws.payload,
              "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"}],\"profile\":\"" + profile +
                  "\"}");
  }
  // Without a profile the payload has none.
  fake.clear_requests();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(fake.requests_to("/order")[0].jws.payload,
            "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"a.test\"}]}");
}

TEST_F(DirectoryTest, ProfileNotOfferedIsRefusedBeforeSending) {
  const struct {
    std::string meta;
    std::string request;
    const char *message;
  } cases[] = {
      {",\"meta\":{\"profiles\":{\"classic\":\"c\",\"tlsserver\":\"t\"}}", "\"xyz\"",
       "profile \"xyz\" is not offered by the authority (offered: classic, tlsserver)"},
      {",\"meta\":{\"profiles\":{\"classic\":\"c\"}}", "\"Classic\"",
       "profile \"Classic\" is not offered by the authority (offered: classic)"},
      {",\"meta\":{\"profiles\":{\"classic\":\"c\"}}", "\"cl\\u0041ssic\"",
       "profile \"cl\\u0041ssic\" is not offered by the authority (offered: classic)"},
      {",\"meta\":{\"profiles\":{\"classic\":\"c\"}}", "\"classic\\u0000\"",
       "profile \"classic\\u0000\" is not offered by the authority (offered: classic)"},
      {",\"meta\":{\"profiles\":{\"\\ud83d\":\"c\"}}", "\"\\ud83d\\ude00\"",
       "profile \"\\ud83d\\ude00\" is not offered by the authority (offered: \\ud83d)"},
      {",\"meta\":{}", "\"xyz\"",
       "profile \"xyz\" is not offered by the authority (it offers no profiles)"},
      {"", "\"classic\"",
       "profile \"classic\" is not offered by the authority (it offers no profiles)"},
      {",\"meta\":{\"profiles\":{\"classic\":\"c\"}}", "\"\"", "profile must be a non-empty string"},
      {",\"meta\":{\"profiles\":{\"classic\":\"c\"}}", "[\"classic\"]",
       "profile must be a non-empty string"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(init_with(c.meta), 0) << acme_last_error();
    EXPECT_EQ(acme_order(("{\"domains\":[\"a.test\"],\"profile\":" + c.request + "}").c_str()), -1);
    EXPECT_STREQ(acme_last_error(), c.message);
    EXPECT_TRUE(fake.requests().empty()) << c.request;  // neither account nor order
    EXPECT_STREQ(g.state, "inited");
  }
}

TEST_F(DirectoryTest, ProfilesBeyondTheKeptOnesAreLeftToTheAuthority) {
  std::string many;
  for (int i = 0; i < 20; i++) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"d\"";
  ASSERT_EQ(init_with(",\"meta\":{\"profiles\":{" + many + "}}"), 0);
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"],\"profile\":\"p19\"}"), 0) << acme_last_error();
  EXPECT_NE(fake.requests_to("/order")[0].jws.payload.find("\"profile\":\"p19\""), std::string::npos);
}

TEST_F(DirectoryTest, AuthorityErrorAboutTheProfileIsReported) {
  ASSERT_EQ(init_with(",\"meta\":{\"profiles\":{\"classic\":\"c\"}}"), 0);
  const std::string problem =
      "{\"type\":\"urn:ietf:params:acme:error:invalidProfile\","
      "\"detail\":\"profile classic is retired\",\"status\":400}";
  fake.on("/order", [problem](const AcmeRequest &) { return AcmeReply{400, problem}; });
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"],\"profile\":\"classic\"}"), -1);
  EXPECT_EQ(std::string(acme_last_error()), "newOrder HTTP 400: " + problem);
}

}  // namespace

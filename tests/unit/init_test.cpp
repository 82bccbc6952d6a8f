#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "acme/client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::FakeAuthority;
using qvtest::TempDir;

std::string last_error() { return acme_last_error(); }

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
  FakeAuthority fake;
  TempDir dir;
};

TEST_F(InitTest, ConfigurationErrors) {
  std::string many = "{";
  for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i) + "\":1,";
  many += "\"directory_url\":\"x\"}";
  const struct {
    const char *config;
    std::string error;
  } cases[] = {
      {nullptr, "config_json is NULL"},
      {"", "config not a JSON object"},
      {"[\"directory_url\"]", "config not a JSON object"},
      {"{\"a\":", "config not a JSON object"},
      {many.c_str(), "config not a JSON object"},
      {"{}", "directory_url required"},
      {"{\"x\":{\"directory_url\":\"https://a/\"}}", "directory_url required"},
      {"{\"directory_url\":\"http://127.0.0.1/dir\"}",
       "only https URLs supported: http://127.0.0.1/dir"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(acme_init(c.config), -1);
    EXPECT_EQ(last_error(), c.error) << (c.config ? c.config : "(null)");
    EXPECT_STREQ(g.state, "idle");
    EXPECT_EQ(g.initialized, 0);
  }
}

TEST_F(InitTest, InsecureFlagByFirstByte) {
  const struct {
    const char *value;
    int insecure;
  } cases[] = {{"true", 1}, {"1", 1}, {"\"true\"", 1}, {"\"t\"", 1}, {"false", 0},
               {"0", 0},    {"\"TRUE\"", 0}, {"\"yes\"", 0}, {"\"\"", 0}};
  for (const auto &c : cases) {
    std::string config = std::string("{\"directory_url\":\"http://x\",\"insecure\":") + c.value + "}";
    acme_init(config.c_str());
    EXPECT_EQ(g.insecure, c.insecure) << c.value;
  }
}

TEST_F(InitTest, CaFileAndResolverSettingsAreChecked) {
  std::string missing = dir.file("nope.pem");
  std::string config = fake.config(dir.path());
  config.replace(config.find(fake.ca_file()), fake.ca_file().size(), missing);
  EXPECT_EQ(acme_init(config.c_str()), -1);
  EXPECT_EQ(last_error().rfind("ca_file", 0), 0u) << last_error();
  EXPECT_NE(last_error().find(missing), std::string::npos);

  qvtest::write_file(dir.file("empty.pem"), "no certificate here\n");
  config = fake.config(dir.path());
  config.replace(config.find(fake.ca_file()), fake.ca_file().size(), dir.file("empty.pem"));
  EXPECT_EQ(acme_init(config.c_str()), -1);
  EXPECT_EQ(last_error().rfind("ca_file", 0), 0u) << last_error();

  for (const char *bad : {"[\"1.2.3\"]", "[]", "\"127.0.0.1\"", "[1]",
                          "[\"127.0.0.1\",\"127.0.0.1\",\"127.0.0.1\",\"127.0.0.1\",\"127.0.0.1\"]"}) {
    config = fake.config(dir.path(), std::string(",\"dns_resolvers\":") + bad);
    EXPECT_EQ(acme_init(config.c_str()), -1) << bad;
    EXPECT_EQ(last_error().rfind("dns_resolvers", 0), 0u) << bad << ": " << last_error();
  }
  config = fake.config(dir.path(), ",\"dns_resolvers\":[\"127.0.0.1:5353\",\"127.0.0.2\"]");
  EXPECT_EQ(acme_init(config.c_str()), 0) << last_error();
}

TEST_F(InitTest, VerifiesTheAuthorityAgainstTheAnchors) {
  // Without ca_file only the built-in roots are trusted.
  std::string config = "{\"directory_url\":\"" + fake.directory_url() + "\",\"storage_dir\":\"" +
                       dir.path() + "\"}";
  EXPECT_EQ(acme_init(config.c_str()), -1);
  EXPECT_NE(last_error().find("127.0.0.1"), std::string::npos) << last_error();
  config.insert(config.size() - 1, ",\"insecure\":true");
  EXPECT_EQ(acme_init(config.c_str()), 0) << last_error();
  EXPECT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << last_error();
  EXPECT_STREQ(g.state, "inited");
  EXPECT_EQ(last_error(), "");
}

TEST_F(InitTest, DirectoryErrors) {
  std::string big = "{\"newNonce\":\"a\",\"newAccount\":\"b\",\"newOrder\":\"c\",\"x\":[";
  for (int i = 0; i < 130; i++) big += "1,";
  big += "1]}";
  const struct {
    AcmeReply reply;
    std::string error;
  } cases[] = {
      {{404, "{}"}, "directory fetch HTTP 404"},
      {{200, ""}, "directory missing newNonce/newAccount/newOrder"},
      {{200, "{\"newNonce\":\"a\",\"newAccount\":\"b\"}"},
       "directory missing newNonce/newAccount/newOrder"},
      {{200, "{\"meta\":{\"newNonce\":\"a\",\"newAccount\":\"b\",\"newOrder\":\"c\"}}"},
       "directory missing newNonce/newAccount/newOrder"},
      {{200, big}, "directory missing newNonce/newAccount/newOrder"},
  };
  for (const auto &c : cases) {
    AcmeReply reply = c.reply;
    fake.on("/dir", [reply](const qvtest::AcmeRequest &) { return reply; });
    EXPECT_EQ(acme_init(fake.config(dir.path()).c_str()), -1);
    EXPECT_EQ(last_error(), c.error);
    EXPECT_STREQ(g.state, "idle");
  }
}

TEST_F(InitTest, AccountKeyIsStoredPrivatelyAndReused) {
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << last_error();
  const std::string jwk = g.jwk, thumb = g.thumbprint;
  EXPECT_EQ(jwk.size(), 126u);
  EXPECT_EQ(jwk.rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u);
  EXPECT_EQ(thumb.size(), 43u);
  EXPECT_EQ(qvtest::file_mode(dir.file("account.key")), 0600);
  EXPECT_EQ(qvtest::file_mode(dir.path()), 0700);
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0);
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_EQ(std::string(g.thumbprint), thumb);
}

TEST_F(InitTest, UnusableKeyFilesAreReplaced) {
  const std::string key = dir.file("account.key");
  const struct {
    const char *what;
    std::string command;
  } cases[] = {
      {"text that is no key", ""},
      {"an RSA key", "openssl genrsa -out " + key + " 1024 2>/dev/null"},
      {"a P-384 key", "openssl ecparam -name secp384r1 -genkey -noout -out " + key + " 2>/dev/null"},
      {"a password-protected key",
       "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes128 -passout pass:x -out " +
           key + " 2>/dev/null"},
  };
  for (const auto &c : cases) {
    if (c.command.empty()) {
      qvtest::write_file(key, "garbage\n");
    } else {
      ASSERT_EQ(std::system(c.command.c_str()), 0) << c.command;
    }
    chmod(key.c_str(), 0644);
    const std::string before = qvtest::read_file(key);
    ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << c.what << ": " << last_error();
    const std::string after = qvtest::read_file(key);
    EXPECT_NE(after, before) << c.what;
    EXPECT_NE(after.find("BEGIN EC PRIVATE KEY"), std::string::npos) << c.what;
    EXPECT_EQ(qvtest::file_mode(key), 0600) << c.what;
  }
}

TEST_F(InitTest, StorageThatCannotBeWrittenStillInits) {
  const std::string config = fake.config(dir.file("missing/parent"));
  ASSERT_EQ(acme_init(config.c_str()), 0) << last_error();
  const std::string first = g.jwk;
  ASSERT_EQ(acme_init(config.c_str()), 0);
  EXPECT_NE(std::string(g.jwk), first);  // a new key every time
}

TEST_F(InitTest, EmptyStorageDirMeansTheWorkingDirectory) {
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int rc = acme_init(fake.config("").c_str());
  EXPECT_EQ(chdir(old), 0);
  ASSERT_EQ(rc, 0) << last_error();
  EXPECT_STREQ(g.storage_dir, ".");
  EXPECT_EQ(qvtest::file_mode(dir.file("account.key")), 0600);
}

TEST_F(InitTest, ResetStartsOverWithTheStoredConfiguration) {
  quivarel::clear_client();
  std::memset(&g, 0, sizeof g);
  EXPECT_EQ(acme_reset(), 0);
  EXPECT_STREQ(g.state, "idle");

  ASSERT_EQ(acme_init(fake.config(dir.path(), ",\"email\":\"a@b.test\"").c_str()), 0);
  const std::string jwk = g.jwk;
  std::strcpy(g.account_url, "https://x/acct/9");
  std::strcpy(quivarel::g_cert_pem, "chain");
  std::strcpy(quivarel::g_key_pem, "key");
  fake.clear_requests();
  ASSERT_EQ(acme_reset(), 0) << last_error();  // still trusts the fake: ca_file kept
  EXPECT_STREQ(g.state, "inited");
  EXPECT_STREQ(g.email, "a@b.test");
  EXPECT_EQ(std::string(g.storage_dir), dir.path());
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_STREQ(g.account_url, "");
  EXPECT_STREQ(acme_get_certificate(), "");
  EXPECT_STREQ(acme_get_private_key(), "");
  EXPECT_EQ(fake.requests_to("/dir").size(), 1u);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// External account binding: the configuration members, the binding JWS in
// the newAccount payload, and the directory that requires one.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "acme/client.h"
#include "acme/eab.h"
#include "base/b64url.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/jws_check.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;

// A key as an authority hands it out (64 characters, 48 bytes).
const std::string kKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

std::string eab(const std::string &kid, const std::string &key, const std::string &alg = "") {
  return ",\"eab_kid\":\"" + kid + "\",\"eab_hmac_key\":\"" + key + "\"" +
         (alg.empty() ? "" : ",\"eab_alg\":\"" + alg + "\"");
}

std::string hmac(mbedtls_md_type_t type, const std::string &key, const std::string &input) {
  unsigned char mac[MBEDTLS_MD_MAX_SIZE];
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(type);
  EXPECT_EQ(mbedtls_md_hmac(md, (const unsigned char *)key.data(), key.size(),
                            (const unsigned char *)input.data(), input.size(), mac),
            0);
  return std::string((const char *)mac, mbedtls_md_get_size(md));
}

class EabTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
  // The externalAccountBinding member of the one newAccount request.
  std::string binding_sent() {
    const auto sent = fake.requests_to("/acct");
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return "";
    return qvtest::json_member(sent[0].jws.payload, "externalAccountBinding");
  }
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
};

TEST_F(EabTest, ConfigurationErrorsNameTheMember) {
  const struct {
    std::string extra;
    const char *message;
  } cases[] = {
      {",\"eab_kid\":\"kid-1\"", "eab_kid: given without eab_hmac_key"},
      {",\"eab_hmac_key\":\"" + kKey + "\"", "eab_hmac_key: given without eab_kid"},
      {",\"eab_alg\":\"HS256\"", "eab_alg: given without eab_kid and eab_hmac_key"},
      {eab("kid-1", "not base64url!"), "eab_hmac_key: not base64url"},
      {eab("kid-1", "ab+/"), "eab_hmac_key: not base64url"},  // the other alphabet
      {eab("kid-1", "YQ="), "eab_hmac_key: not base64url"},   // half a padding
      {eab("kid-1", "YR"), "eab_hmac_key: not base64url"},    // unused bits set
      {eab("kid-1", "Y"), "eab_hmac_key: not base64url"},
      {eab("kid-1", "YWJj\\n"), "eab_hmac_key: not base64url"},
      {eab("kid-1", "=="), "eab_hmac_key: not base64url"},
      {eab("kid-1", ""), "eab_hmac_key: empty"},
      {eab("kid-1", std::string(400, 'A')), "eab_hmac_key: longer than 256 bytes"},
      {eab("", kKey), "eab_kid: empty"},
      {eab(std::string(256, 'k'), kKey), "eab_kid: longer than 255 characters"},
      {",\"eab_kid\":7,\"eab_hmac_key\":\"" + kKey + "\"", "eab_kid: must be a string"},
      {",\"eab_kid\":\"k\",\"eab_hmac_key\":true", "eab_hmac_key: must be a string"},
      {eab("kid-1", kKey, "XYZ"), "eab_alg: unknown algorithm XYZ (HS256, HS384 or HS512)"},
      {eab("kid-1", kKey, "hs256"), "eab_alg: unknown algorithm hs256 (HS256, HS384 or HS512)"},
      {eab("kid-1", kKey, "ES256"), "eab_alg: unknown algorithm ES256 (HS256, HS384 or HS512)"},
      {",\"eab_kid\":\"k\",\"eab_hmac_key\":\"" + kKey + "\",\"eab_alg\":256",
       "eab_alg: unknown algorithm 256 (HS256, HS384 or HS512)"},
  };
  for (const auto &c : cases) {
    fake.clear_requests();
    EXPECT_EQ(acme_init(fake.config(dir.path(), c.extra).c_str()), -1) << c.extra;
    EXPECT_STREQ(acme_last_error(), c.message) << c.extra;
    EXPECT_STREQ(g.state, "idle");
    // Refused before anything was sent, and the key text is not repeated.
    EXPECT_TRUE(fake.requests().empty()) << c.extra;
    EXPECT_EQ(std::string(acme_last_error()).find(kKey), std::string::npos);
  }
}

TEST_F(EabTest, BindingIsAFlattenedJwsOverTheAccountKey) {
  // 48 bytes in 64 characters, and 32 bytes whose 43 characters take one '='.
  const std::string key48 = qvtest::b64url_decode(kKey);
  ASSERT_EQ(key48.size(), 48u);
  std::string key32;
  for (int i = 0; i < 32; i++) key32 += (char)(0xA5 ^ (i * 29));
  char text32[64];
  quivarel::b64url((const unsigned char *)key32.data(), key32.size(), text32);
  const struct {
    std::string key_text;
    std::string key;
    std::string alg;  // "" for the default
    const char *alg_sent;
    mbedtls_md_type_t md;
    size_t mac_len;
  } cases[] = {
      {kKey, key48, "", "HS256", MBEDTLS_MD_SHA256, 32},
      {kKey, key48, "HS384", "HS384", MBEDTLS_MD_SHA384, 48},
      {kKey, key48, "HS512", "HS512", MBEDTLS_MD_SHA512, 64},
      {text32, key32, "", "HS256", MBEDTLS_MD_SHA256, 32},
      {std::string(text32) + "=", key32, "HS256", "HS256", MBEDTLS_MD_SHA256, 32},
  };
  for (const auto &c : cases) {
    const std::string &want_key = c.key;
    SCOPED_TRACE(c.key_text + " " + c.alg);
    fake.clear_requests();
    ASSERT_EQ(acme_init(fake.config(dir.path(), ",\"email\":\"ops@a.test\"" +
                                                    eab("kid-1", c.key_text, c.alg))
                            .c_str()),
              0)
        << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();

    const auto sent = fake.requests_to("/acct");
    ASSERT_EQ(sent.size(), 1u);
    const AcmeRequest &acct = sent[0];
    EXPECT_TRUE(qvtest::verify_es256(acct.jws, g.jwk));
    const std::string binding = qvtest::json_member(acct.jws.payload, "externalAccountBinding");
    EXPECT_EQ(acct.jws.payload, "{\"termsOfServiceAgreed\":true,\"contact\":[\"mailto:ops@a.test\"],"
                                "\"externalAccountBinding\":" + binding + "}");
    const qvtest::DecodedJws inner = qvtest::decode_jws(binding);
    ASSERT_TRUE(inner.parsed) << binding;
    EXPECT_EQ(inner.header, std::string("{\"alg\":\"") + c.alg_sent +
                                "\",\"kid\":\"kid-1\",\"url\":\"" + fake.base_url() + "/acct\"}");
    // The payload is the JWK exactly as the outer header carries it.
    EXPECT_EQ(inner.payload, qvtest::json_member(acct.jws.header, "jwk"));
    EXPECT_EQ(inner.payload, std::string(g.jwk));
    EXPECT_EQ(inner.signature.size(), c.mac_len);
    EXPECT_EQ(inner.signature,
              hmac(c.md, want_key, inner.protected_b64 + "." + inner.payload_b64));
    EXPECT_NE(inner.signature, hmac(c.md, want_key + "x", inner.protected_b64 + "." + inner.payload_b64));
  }
}

TEST_F(EabTest, ResetKeepsTheBindingAndALaterInitDropsIt) {
  ASSERT_EQ(acme_init(fake.config(dir.path(), eab("kid-7", kKey, "HS512")).c_str()), 0)
      << acme_last_error();
  ASSERT_EQ(acme_reset(), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  const qvtest::DecodedJws inner = qvtest::decode_jws(binding_sent());
  EXPECT_EQ(qvtest::json_member(inner.header, "kid"), "kid-7");
  EXPECT_EQ(qvtest::json_member(inner.header, "alg"), "HS512");
  EXPECT_EQ(inner.signature, hmac(MBEDTLS_MD_SHA512, qvtest::b64url_decode(kKey),
                                  inner.protected_b64 + "." + inner.payload_b64));

  // A configuration without the members registers without a binding, also
  // after a failed acme_init that had one.
  fake.clear_requests();
  ASSERT_EQ(acme_init(fake.config(dir.path(), eab("kid-7", "bad!")).c_str()), -1);
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(binding_sent(), "");
}

// An acme_init that decoded the MAC key and then failed keeps no binding,
// whichever step failed.
TEST_F(EabTest, FailedInitWipesTheBinding) {
  const std::string key_dir = dir.file("key-is-a-directory");
  ASSERT_EQ(::mkdir(key_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((key_dir + "/account.key").c_str(), 0700), 0);
  const struct {
    const char *what;
    std::string storage;
    AcmeReply directory;  // status 0: the default directory
    std::string error;    // a prefix
  } cases[] = {
      {"directory refused", dir.path(), {404, "{}"}, "directory fetch HTTP 404"},
      {"directory without newOrder", dir.path(), {200, "{\"newNonce\":\"a\",\"newAccount\":\"b\"}"},
       "directory missing newNonce/newAccount/newOrder"},
      {"account.key unreadable", key_dir, {0}, "account.key " + key_dir + "/account.key: cannot be read"},
  };
  auto directory = std::make_shared<AcmeReply>(0);
  fake.on("/dir", [directory](const AcmeRequest &) -> std::optional<AcmeReply> {
    if (directory->status == 0) return std::nullopt;
    return *directory;
  });
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    *directory = AcmeReply(0);
    ASSERT_EQ(acme_init(fake.config(dir.path(), eab("kid-1", kKey)).c_str()), 0) << acme_last_error();
    ASSERT_TRUE(quivarel::eab_configured());
    *directory = c.directory;
    EXPECT_EQ(acme_init(fake.config(c.storage, eab("kid-1", kKey)).c_str()), -1);
    EXPECT_EQ(std::string(acme_last_error()).substr(0, c.error.size()), c.error) << acme_last_error();
    EXPECT_FALSE(quivarel::eab_configured());
    // A reset of the failed client starts from nothing, without the binding.
    EXPECT_EQ(acme_reset(), 0);
    EXPECT_FALSE(quivarel::eab_configured());
  }
}

TEST_F(EabTest, DirectoryThatRequiresABinding) {
  const std::string base = fake.base_url();
  fake.on("/dir", [base](const AcmeRequest &) {
    return AcmeReply{200, "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base +
                              "/acct\",\"newOrder\":\"" + base +
                              "/order\",\"meta\":{\"externalAccountRequired\":true}}"};
  });
  ASSERT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << acme_last_error();
  fake.clear_requests();
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_STREQ(acme_last_error(),
               "the authority requires external account binding (eab_kid and eab_hmac_key)");
  EXPECT_TRUE(fake.requests().empty());  // not even a nonce

  ASSERT_EQ(acme_init(fake.config(dir.path(), eab("kid-1", kKey)).c_str()), 0) << acme_last_error();
  fake.clear_requests();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_NE(binding_sent(), "");

  // The authority's refusal of a binding comes back with its detail.
  ASSERT_EQ(acme_init(fake.config(dir.path(), eab("kid-1", kKey)).c_str()), 0) << acme_last_error();
  fake.on("/acct", [](const AcmeRequest &) {
    return AcmeReply{400, "{\"type\":\"urn:ietf:params:acme:error:unauthorized\","
                          "\"detail\":\"binding MAC does not verify\"}"};
  });
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_NE(std::string(acme_last_error()).find("newAccount HTTP 400: "), std::string::npos);
  EXPECT_NE(std::string(acme_last_error()).find("binding MAC does not verify"), std::string::npos);
}

}  // namespace

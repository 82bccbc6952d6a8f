// SPDX-License-Identifier: Apache-2.0
// Revocation, account changes, key rollover and certificate keys against the
// scripted authority: what is sent, and what is refused before sending.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acme/account.h"
#include "acme/client.h"
#include "acme/keys.h"
#include "acme/revoke.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/json_check.h"
#include "support/jws_check.h"
#include "support/sleep_recorder.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using qvtest::AcmeReply;
using qvtest::AcmeRequest;

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

// PEM of a fresh key of that type.
std::string key_pem(quivarel::KeyType type) {
  quivarel::PkKey key;
  EXPECT_EQ(quivarel::gen_key(key, type), 0) << acme_last_error();
  unsigned char pem[8192];
  EXPECT_EQ(mbedtls_pk_write_key_pem(key.get(), pem, sizeof pem), 0);
  return (const char *)pem;
}

// PEM of a corrupt key: the private half of a fresh key with the public
// point of public_of (PEM of an EC key of the same curve), as a key file
// damaged or forged to name another key would hold it.
std::string corrupt_key_pem(const std::string &public_of, quivarel::KeyType type) {
  quivarel::PkKey named, key;
  EXPECT_EQ(quivarel::parse_private_key(public_of, "public_of", named), 0) << acme_last_error();
  EXPECT_EQ(quivarel::gen_key(key, type), 0) << acme_last_error();
  EXPECT_EQ(mbedtls_ecp_copy(&mbedtls_pk_ec(*key.get())->MBEDTLS_PRIVATE(Q),
                             &mbedtls_pk_ec(*named.get())->MBEDTLS_PRIVATE(Q)),
            0);
  unsigned char pem[8192];
  EXPECT_EQ(mbedtls_pk_write_key_pem(key.get(), pem, sizeof pem), 0);
  return (const char *)pem;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    storage = dir.file("state");
    ASSERT_EQ(acme_init(fake.config(storage).c_str()), 0) << acme_last_error();
  }
  // A whole issuance at the fake; the chain.
  std::string issue(const std::string &order_json = "{\"domains\":[\"a.test\"]}") {
    EXPECT_EQ(acme_order(order_json.c_str()), 0) << acme_last_error();
    EXPECT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_EQ(acme_finalize(), 0) << acme_last_error();
    fake.clear_requests();
    return acme_get_certificate();
  }
  std::vector<std::string> storage_names() const { return qvtest::names_in(storage); }
  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  std::string storage;
};

TEST_F(LifecycleTest, RevocationRequests) {
  const std::string chain = issue();
  const std::string key = acme_get_private_key();
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(mbedtls_x509_crt_parse(&crt, (const unsigned char *)chain.c_str(), chain.size() + 1), 0);
  const std::string leaf_der((const char *)crt.raw.p, crt.raw.len);
  mbedtls_x509_crt_free(&crt);

  for (int reason : {0, 1, 3, 4, 5}) {
    SCOPED_TRACE(reason);
    for (bool with_key : {false, true}) {
      fake.clear_requests();
      ASSERT_EQ(with_key ? acme_revoke_with_key(chain.c_str(), key.c_str(), reason)
                         : acme_revoke(chain.c_str(), reason),
                0)
          << acme_last_error();
      auto sent = fake.requests_to("/revoke");
      ASSERT_EQ(sent.size(), 1u);
      const qvtest::DecodedJws &jws = sent[0].jws;
      EXPECT_EQ(qvtest::b64url_decode(qvtest::json_eval(jws.payload, "d['certificate']")), leaf_der);
      EXPECT_EQ(qvtest::json_eval(jws.payload, "d['reason']"), std::to_string(reason));
      if (with_key) {
        // Signed by the certificate's key, its JWK in the header.
        EXPECT_EQ(qvtest::json_member(jws.header, "kid"), "");
        EXPECT_TRUE(qvtest::verify_es256(jws, qvtest::json_member(jws.header, "jwk")));
        EXPECT_NE(qvtest::json_member(jws.header, "jwk"), fake.account_jwk());
      } else {
        EXPECT_EQ(qvtest::json_member(jws.header, "kid"), fake.base_url() + "/acct/1");
        EXPECT_TRUE(qvtest::verify_es256(jws, fake.account_jwk()));
      }
    }
  }
}

TEST_F(LifecycleTest, RevocationRefusals) {
  const std::string chain = issue();
  const std::string key = acme_get_private_key();
  const std::string other_key = key_pem(quivarel::KeyType::kEc256);
  const std::string corrupt = corrupt_key_pem(key, quivarel::KeyType::kEc256);
  const std::string reasons =
      "is not one of 0 (unspecified), 1 (keyCompromise), 3 (affiliationChanged), 4 (superseded), 5 "
      "(cessationOfOperation)";
  struct Case {
    const char *what;
    const char *cert;
    const char *key;  // nullptr: the account signs
    int reason;
    std::string error;
  };
  const Case cases[] = {
      {"reason 2", chain.c_str(), nullptr, 2, "revocation reason 2 " + reasons},
      {"reason 6", chain.c_str(), key.c_str(), 6, "revocation reason 6 " + reasons},
      {"reason -1", chain.c_str(), nullptr, -1, "revocation reason -1 " + reasons},
      {"reason 10", chain.c_str(), nullptr, 10, "revocation reason 10 " + reasons},
      {"no certificate", "nothing", nullptr, 0, "cert_pem holds no PEM certificate"},
      {"null certificate", nullptr, nullptr, 0, "cert_pem is NULL"},
      {"another key", chain.c_str(), other_key.c_str(), 1, "key_pem is not the key of the certificate"},
      {"not a key", chain.c_str(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 1,
       "key_pem holds no usable private key"},
      // The certificate's public key, another private one: it would sign a
      // revocation that names the certificate's key.
      {"a corrupt key", chain.c_str(), corrupt.c_str(), 1,
       "key_pem is a corrupt key: its public half does not belong to its private half"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    EXPECT_EQ(c.key ? acme_revoke_with_key(c.cert, c.key, c.reason) : acme_revoke(c.cert, c.reason), -1);
    const std::string error = acme_last_error();
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.find("AAAA"), std::string::npos);
    EXPECT_TRUE(fake.requests_to("/revoke").empty());
  }
  EXPECT_EQ(acme_revoke_with_key(chain.c_str(), nullptr, 1), -1);
  EXPECT_STREQ(acme_last_error(), "key_pem is NULL");

  // The authority's refusal.
  fake.on("/revoke", [](const AcmeRequest &) {
    return AcmeReply{400, "{\"type\":\"urn:ietf:params:acme:error:alreadyRevoked\",\"detail\":\"done\"}"};
  });
  EXPECT_EQ(acme_revoke(chain.c_str(), 1), -1);
  EXPECT_STREQ(acme_last_error(),
               "revocation HTTP 400: {\"type\":\"urn:ietf:params:acme:error:alreadyRevoked\","
               "\"detail\":\"done\"}");
  EXPECT_EQ(qvtest::json_eval(acme_last_problem(), "d['type']"),
            "urn:ietf:params:acme:error:alreadyRevoked");
  // A refused keyCompromise revocation leaves the key usable.
  EXPECT_EQ(acme_order(("{\"domains\":[\"a.test\"],\"private_key\":" + json_string(key) + "}").c_str()),
            0)
      << acme_last_error();
}

TEST_F(LifecycleTest, CertificateKeyOrderMembers) {
  const std::string ec384 = key_pem(quivarel::KeyType::kEc384);
  const std::string corrupt = corrupt_key_pem(key_pem(quivarel::KeyType::kEc384), quivarel::KeyType::kEc384);
  const std::string corrupted = "private_key is a corrupt key: its public half does not belong to its private half";
  const std::string types = "key_type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096";
  struct Case {
    std::string members;  // after "domains"
    std::string error;    // "" when the order is accepted
  };
  const Case cases[] = {
      {",\"key_type\":\"ec256\"", ""},
      {",\"key_type\":\"rsa4096\"", ""},
      {",\"key_type\":\"rsa1024\"", types},
      {",\"key_type\":\"EC256\"", types},
      {",\"key_type\":256", types},
      {",\"key_type\":\"\"", types},
      {",\"private_key\":null", ""},
      {",\"private_key\":" + json_string(ec384), ""},
      {",\"private_key\":" + json_string(ec384) + ",\"key_type\":\"ec384\"", ""},
      {",\"private_key\":" + json_string(ec384) + ",\"key_type\":\"rsa2048\"",
       "private_key is an ec384 key, not the rsa2048 key asked for by key_type"},
      {",\"private_key\":" + json_string(ec384) + ",\"key_type\":\"ec256\"",
       "private_key is an ec384 key, not the ec256 key asked for by key_type"},
      {",\"private_key\":\"MHcCAQEEI\"", "private_key must be a PEM text"},
      {",\"private_key\":17", "private_key must be a PEM text"},
      {",\"private_key\":\"-----BEGIN EC PRIVATE KEY-----\\nMHcCAQEEIsecret\\n-----END EC PRIVATE "
       "KEY-----\\n\"",
       "private_key holds no usable private key"},
      {",\"private_key\":" + json_string(corrupt), corrupted},
      {",\"private_key\":" + json_string(corrupt) + ",\"key_type\":\"ec384\"", corrupted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.members);
    fake.clear_requests();
    const int rc = acme_order(("{\"domains\":[\"a.test\"]" + c.members + "}").c_str());
    const std::string error = acme_last_error();
    if (c.error.empty()) {
      EXPECT_EQ(rc, 0) << error;
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.find("secret"), std::string::npos);
    EXPECT_EQ(error.find("MHcC"), std::string::npos);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_TRUE(fake.requests().empty());
  }
}

TEST_F(LifecycleTest, EveryKeyTypeIsCertifiedAndStored) {
  using quivarel::KeyType;
  for (KeyType type : {KeyType::kEc256, KeyType::kEc384, KeyType::kRsa2048, KeyType::kRsa3072,
                       KeyType::kRsa4096}) {
    const std::string name = quivarel::key_type_name(type);
    SCOPED_TRACE(name);
    const std::string chain = issue("{\"domains\":[\"a.test\"],\"key_type\":\"" + name + "\"}");
    EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), chain);
    EXPECT_EQ(qvtest::read_file(storage + "/private.key"), acme_get_private_key());
    quivarel::PkKey stored, leaf_key;
    ASSERT_EQ(quivarel::parse_private_key(acme_get_private_key(), "private.key", stored), 0);
    KeyType found;
    ASSERT_TRUE(quivarel::key_type_of(stored.get(), found));
    EXPECT_EQ(quivarel::key_type_name(found), name);
    // The leaf is for the stored key.
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, (const unsigned char *)chain.c_str(), chain.size() + 1), 0);
    unsigned char a[32], b[32];
    ASSERT_EQ(quivarel::public_key_digest(&crt.pk, a), 0);
    ASSERT_EQ(quivarel::public_key_digest(stored.get(), b), 0);
    EXPECT_EQ(std::string((char *)a, 32), std::string((char *)b, 32));
    mbedtls_x509_crt_free(&crt);
    // The next order without a key_type is back to P-256.
    issue();
    ASSERT_EQ(quivarel::parse_private_key(acme_get_private_key(), "private.key", stored), 0);
    ASSERT_TRUE(quivarel::key_type_of(stored.get(), found));
    EXPECT_EQ(found, KeyType::kEc256);
  }
}

// Sixteen distinct names of 253 characters, the most an order may hold.
std::string largest_order(const std::string &members) {
  std::string json = "{\"domains\":[";
  for (int i = 0; i < 16; i++) {
    const std::string label(63, static_cast<char>('a' + i));
    json += (i ? ",\"" : "\"") + label + "." + label + "." + label + "." + std::string(61, 'z') + "\"";
  }
  return json + "]" + members + "}";
}

// The largest order is certified with the largest key of each type: its
// signing request fits the request the library signs.
TEST_F(LifecycleTest, LargestOrderIsCertifiedWithEveryKeyType) {
  using quivarel::KeyType;
  for (KeyType type : {KeyType::kEc256, KeyType::kEc384, KeyType::kRsa2048, KeyType::kRsa3072,
                       KeyType::kRsa4096}) {
    const std::string name = quivarel::key_type_name(type);
    SCOPED_TRACE(name);
    const std::string chain = issue(largest_order(",\"key_type\":\"" + name + "\""));
    ASSERT_FALSE(chain.empty()) << acme_last_error();
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, (const unsigned char *)chain.c_str(), chain.size() + 1), 0);
    std::set<std::string> sans;
    for (const mbedtls_x509_sequence *s = &crt.subject_alt_names; s && s->buf.p; s = s->next)
      sans.emplace((const char *)s->buf.p, s->buf.len);
    std::set<std::string> asked;
    for (int i = 0; i < 16; i++) asked.insert(quivarel::g.domains[i]);
    EXPECT_EQ(asked.size(), 16u);
    EXPECT_EQ(sans, asked);
    EXPECT_EQ(asked.begin()->size(), 253u);
    mbedtls_x509_crt_free(&crt);
  }
}

// A certificate of exactly der_size bytes of DER: names of 100 characters
// (102 bytes each with tag and length) and a last one of the length that
// makes up the rest. The signature's length varies by a byte or two with
// the contents, so the size is taken again from each certificate made.
std::string certificate_of_size(std::size_t der_size) {
  qvtest::TestRng rng;
  qvtest::TestKey key;
  qvtest::generate_key(key, qvtest::KeyType::kEcP256, rng);
  long count = static_cast<long>(der_size / 102) - 4, last = 50;
  for (int attempt = 0; attempt < 64; attempt++) {
    qvtest::CertTemplate tmpl{&key.ctx, &key.ctx, "CN=big.test", "CN=big.test"};
    for (long i = 0; i < count; i++) tmpl.dns_names.push_back(std::to_string(i) + std::string(97, 'n') + ".t");
    // Its letter changes each time, and with it the signature's length.
    tmpl.dns_names.push_back(std::string(last, static_cast<char>('a' + attempt % 26)));
    const std::string pem = qvtest::make_certificate(tmpl, rng);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    EXPECT_EQ(mbedtls_x509_crt_parse(&crt, (const unsigned char *)pem.c_str(), pem.size() + 1), 0);
    const long got = static_cast<long>(crt.raw.len);
    mbedtls_x509_crt_free(&crt);
    if (got == static_cast<long>(der_size)) return pem;
    // Near the size, one character at a time: the lengths in front of the
    // names and the signature's move too. The last name keeps a one-byte
    // length (below 128) and is never empty.
    const long diff = static_cast<long>(der_size) - got;
    last += diff > 8 || diff < -8 ? diff : (diff > 0 ? 1 : -1);
    for (; last > 120; last -= 102) count++;
    for (; last < 5; last += 102) count--;
  }
  ADD_FAILURE() << "no certificate of " << der_size << " bytes of DER";
  return "";
}

// Certificates of many names are revoked whole: one of 3,651 bytes of DER
// (as an authority issues for about 60 names) and one of 16 KiB.
TEST_F(LifecycleTest, RevokesLargeCertificates) {
  issue();
  for (std::size_t size : {std::size_t{3651}, std::size_t{16384}}) {
    SCOPED_TRACE(size);
    const std::string pem = certificate_of_size(size);
    ASSERT_FALSE(pem.empty());
    fake.clear_requests();
    ASSERT_EQ(acme_revoke(pem.c_str(), 4), 0) << acme_last_error();
    const auto sent = fake.requests_to("/revoke");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(qvtest::b64url_decode(qvtest::json_eval(sent[0].jws.payload, "d['certificate']")).size(), size);
  }
}

TEST_F(LifecycleTest, AccountUpdateAndDeactivation) {
  issue();  // registers the account at /acct/1
  fake.on("/acct/1", [](const AcmeRequest &req) {
    return AcmeReply{200, "{\"status\":\"valid\",\"contact\":" +
                              qvtest::json_member(req.jws.payload, "contact") + "}"};
  });
  ASSERT_EQ(acme_account_update("{\"contact\":[\"mailto:a@x.test\",\"mailto:b@x.test\"]}"), 0)
      << acme_last_error();
  ASSERT_EQ(acme_account_update("{\"contact\":[]}"), 0) << acme_last_error();
  auto sent = fake.requests_to("/acct/1");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].jws.payload, "{\"contact\":[\"mailto:a@x.test\",\"mailto:b@x.test\"]}");
  EXPECT_EQ(sent[1].jws.payload, "{\"contact\":[]}");
  EXPECT_EQ(qvtest::json_eval(acme_account_info(), "d['contact']"), "[]");

  fake.clear_requests();
  const std::string shape = "update_json must be {\"contact\":[\"mailto:...\",...]}";
  for (const char *bad : {"{\"contact\":\"mailto:a@x.test\"}", "{}", "[]", "{\"email\":[]}"}) {
    EXPECT_EQ(acme_account_update(bad), -1) << bad;
    EXPECT_EQ(acme_last_error(), shape) << bad;
  }
  for (const char *bad : {"{\"contact\":[\"a@x.test\"]}", "{\"contact\":[\"mailto:\"]}",
                          "{\"contact\":[\"mailto:a@x.test\",5]}"}) {
    EXPECT_EQ(acme_account_update(bad), -1) << bad;
    EXPECT_NE(std::string(acme_last_error()).find("is not a mailto: address"), std::string::npos)
        << acme_last_error();
  }
  EXPECT_TRUE(fake.requests_to("/acct/1").empty());

  fake.on("/acct/1", [](const AcmeRequest &) {
    return AcmeReply{200, "{\"status\":\"deactivated\"}"};
  });
  ASSERT_EQ(acme_account_deactivate(), 0) << acme_last_error();
  EXPECT_EQ(fake.requests_to("/acct/1").at(0).jws.payload, "{\"status\":\"deactivated\"}");
  EXPECT_EQ(qvtest::json_eval(acme_account_info(), "d['status']"), "deactivated");
}

TEST_F(LifecycleTest, AccountCallsFindTheAccountWithoutCreatingOne) {
  fake.on("/acct", [](const AcmeRequest &) {
    return AcmeReply{400, "{\"type\":\"urn:ietf:params:acme:error:accountDoesNotExist\"}"};
  });
  EXPECT_EQ(acme_account_fetch(), -1);
  EXPECT_STREQ(acme_last_error(),
               "no account at the authority for the account key: newAccount HTTP 400: "
               "{\"type\":\"urn:ietf:params:acme:error:accountDoesNotExist\"}");
  auto sent = fake.requests_to("/acct");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jws.payload, "{\"onlyReturnExisting\":true}");
  EXPECT_STREQ(acme_account_info(), "");
}

TEST_F(LifecycleTest, KeyRolloverSignsBothWaysAndKeepsTheOldKey) {
  issue();
  const std::string old_jwk = fake.account_jwk();
  const std::string old_file = qvtest::read_file(storage + "/account.key");

  // Refused: nothing changes on disk or in memory.
  auto refuse = std::make_shared<bool>(true);
  fake.on("/key-change", [refuse](const AcmeRequest &) -> std::optional<AcmeReply> {
    if (!*refuse) return std::nullopt;
    return AcmeReply{409, "{\"type\":\"urn:ietf:params:acme:error:conflict\",\"detail\":\"in use\"}"};
  });
  EXPECT_EQ(acme_account_key_rollover(), -1);
  EXPECT_STREQ(acme_last_error(),
               "keyChange HTTP 409: {\"type\":\"urn:ietf:params:acme:error:conflict\",\"detail\":\"in "
               "use\"}");
  EXPECT_EQ(qvtest::read_file(storage + "/account.key"), old_file);
  EXPECT_EQ(storage_names().size(), 3u);  // account.key, certificate.pem, private.key
  EXPECT_EQ(std::string(quivarel::g.jwk), old_jwk);

  fake.clear_requests();
  *refuse = false;
  ASSERT_EQ(acme_account_key_rollover(), 0) << acme_last_error();
  auto sent = fake.requests_to("/key-change");
  ASSERT_EQ(sent.size(), 1u);
  const qvtest::DecodedJws &outer = sent[0].jws;
  EXPECT_TRUE(qvtest::verify_es256(outer, old_jwk));
  EXPECT_EQ(qvtest::json_member(outer.header, "kid"), fake.base_url() + "/acct/1");
  const qvtest::DecodedJws inner = qvtest::decode_jws(outer.payload);
  ASSERT_TRUE(inner.parsed) << outer.payload;
  const std::string new_jwk = qvtest::json_member(inner.header, "jwk");
  EXPECT_EQ(new_jwk, quivarel::g.jwk);
  EXPECT_TRUE(qvtest::verify_es256(inner, new_jwk));
  EXPECT_EQ(qvtest::json_member(inner.header, "url"), fake.base_url() + "/key-change");
  EXPECT_EQ(qvtest::json_member(inner.header, "nonce"), "");
  EXPECT_EQ(qvtest::json_member(inner.payload, "account"), fake.base_url() + "/acct/1");
  EXPECT_EQ(qvtest::json_member(inner.payload, "oldKey"), old_jwk);

  std::string aside;
  for (const std::string &n : storage_names())
    if (n.rfind("account.key.replaced-", 0) == 0) aside = n;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(qvtest::read_file(storage + "/" + aside), old_file);
  EXPECT_NE(qvtest::read_file(storage + "/account.key"), old_file);
  EXPECT_EQ(storage_names().size(), 4u);
  // The next request is signed by the new key.
  fake.clear_requests();
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_TRUE(qvtest::verify_es256(fake.requests_to("/order").at(0).jws, new_jwk));
  // And a new client reads it from account.key.
  ASSERT_EQ(acme_init(fake.config(storage).c_str()), 0) << acme_last_error();
  EXPECT_EQ(std::string(quivarel::g.jwk), new_jwk);
}

TEST(ReplacedKeyName, IsTheFileNameAndTheUtcTime) {
  char out[128];
  quivarel::replaced_key_name("account.key", 0, out);
  EXPECT_STREQ(out, "account.key.replaced-19700101T000000Z");
  quivarel::replaced_key_name("acct.pem", 1700000000, out);
  EXPECT_STREQ(out, "acct.pem.replaced-20231114T221320Z");
}

}  // namespace

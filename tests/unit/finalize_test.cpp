// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acme/client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/sleep_recorder.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;

std::string replace_first(std::string s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// acme_finalize_info after a successful acme_finalize.
std::string stored_info(const std::string &storage) {
  return "{\"stored\":true,\"certificate_file\":\"" + storage + "/certificate.pem\",\"private_key_file\":\"" +
         storage + "/private.key\",\"storage_error\":\"\"}";
}
std::string not_stored_info(const std::string &why) {
  return "{\"stored\":false,\"certificate_file\":\"\",\"private_key_file\":\"\",\"storage_error\":\"" +
         why + "\"}";
}

// Files of this process may grow to limit bytes while it lives; a write
// beyond it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  void (*old_handler_)(int);
};

class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    auto transform = chain_transform;
    fake.on("/cert/1", [this, transform](const AcmeRequest &req) -> std::optional<AcmeReply> {
      if (!*transform) return std::nullopt;
      AcmeReply r = fake.default_reply(req);
      r.body = (*transform)(r.body);
      return r;
    });
    storage = dir.file("state");
    ASSERT_EQ(acme_init(fake.config(storage).c_str()), 0) << acme_last_error();
    acme_reset();  // empties the PEM buffers of earlier tests
  }
  void order(const std::string &json = "{\"domains\":[\"*.a.test\",\"a.test\",\"b.test\"]}") {
    ASSERT_EQ(acme_order(json.c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    fake.clear_requests();
    sleeps.clear();
  }
  void order_polls(std::function<std::string(int)> body) {
    auto polls = std::make_shared<int>(0);
    fake.on("/order/1", [polls, body](const AcmeRequest &) {
      return AcmeReply{200, body(++*polls)};
    });
  }
  // The downloaded chain, made from what the fake issued (nullptr: as issued).
  void serve_chain(std::function<std::string(const std::string &)> transform) {
    *chain_transform = std::move(transform);
  }
  // Compared without printing: chains run to 65535 characters.
  void expect_pair(const std::string &cert, const std::string &key, const char *what) {
    EXPECT_TRUE(acme_get_certificate() == cert) << what;
    EXPECT_TRUE(acme_get_private_key() == key) << what;
  }
  std::string error() const { return acme_last_error(); }
  std::shared_ptr<std::function<std::string(const std::string &)>> chain_transform =
      std::make_shared<std::function<std::string(const std::string &)>>();
  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  qvtest::TempDir dir;
  std::string storage;
};

TEST_F(FinalizeTest, SubmitsTheNamesInOrderAndStoresChainAndKey) {
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_STREQ(g.state, "issued");
  EXPECT_EQ(sleeps.seconds(), std::vector<unsigned>{2});
  EXPECT_EQ(std::string(acme_get_certificate()), fake.issued_chain());
  const std::string key = acme_get_private_key();
  EXPECT_NE(key.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(qvtest::leaf_matches_key(acme_get_certificate(), key));
  EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), fake.issued_chain());
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), key);
  EXPECT_EQ(qvtest::file_mode(storage + "/private.key"), 0600);
  EXPECT_EQ(acme_finalize_info(), stored_info(storage));

  // The signing request: CN is the first name, SANs every name in order,
  // signed by the key handed back.
  const auto fin = fake.requests_to("/finalize/1");
  ASSERT_EQ(fin.size(), 1u);
  const std::string der = qvtest::b64url_decode(qvtest::json_member(fin[0].jws.payload, "csr"));
  qvtest::write_file(dir.file("csr.der"), der);
  qvtest::write_file(dir.file("key.pem"), key);
  std::string text, csr_pub, key_pub, cert_pub;
  ASSERT_EQ(qvtest::run_command({"openssl", "req", "-inform", "DER", "-in", dir.file("csr.der"),
                                 "-noout", "-text", "-verify"},
                                &text),
            0)
      << text;
  EXPECT_NE(text.find("CN = *.a.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:*.a.test, DNS:a.test, DNS:b.test"), std::string::npos) << text;
  qvtest::run_command({"openssl", "req", "-inform", "DER", "-in", dir.file("csr.der"), "-noout",
                       "-pubkey"},
                      &csr_pub);
  qvtest::run_command({"openssl", "pkey", "-in", dir.file("key.pem"), "-pubout"}, &key_pub);
  EXPECT_EQ(csr_pub, key_pub);
  // The check a host can make on the stored pair.
  qvtest::run_command({"openssl", "x509", "-in", storage + "/certificate.pem", "-noout", "-pubkey"},
                      &cert_pub);
  EXPECT_EQ(cert_pub, key_pub);

  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(error(), "order not validated");
  EXPECT_STREQ(acme_finalize_info(), "");  // it describes the latest call
}

TEST_F(FinalizeTest, RefusedOutsideOrderedAndValidated) {
  EXPECT_EQ(acme_finalize(), -1);  // "inited"
  EXPECT_EQ(error(), "order not validated");
  EXPECT_STREQ(acme_get_private_key(), "");
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0);  // "ordered" is enough
  EXPECT_EQ(acme_finalize(), 0) << error();
}

TEST_F(FinalizeTest, OrderPollOutcomes) {
  const std::string cert = "\"certificate\":\"" + fake.base_url() + "/cert/1\"";
  const struct {
    const char *what;
    std::function<std::string(int)> body;
    std::string error;
    size_t polls;
  } cases[] = {
      {"invalid", [](int) { return std::string("{\"status\":\"invalid\"}"); },
       "order became invalid during finalize", 1},
      {"valid without certificate", [](int) { return std::string("{\"status\":\"valid\"}"); },
       "order never reached valid (status=valid)", 30},
      {"certificate seen but never valid",
       [cert](int n) { return n == 5 ? "{\"status\":\"processing\"," + cert + "}" : "{}"; }, "", 30},
      {"valid at the third poll",
       [cert](int n) { return std::string("{\"status\":\"") + (n < 3 ? "processing" : "valid") +
                              "\"," + cert + "}"; },
       "", 3},
  };
  for (const auto &c : cases) {
    order();
    order_polls(c.body);
    EXPECT_EQ(acme_finalize(), c.error.empty() ? 0 : -1) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
    EXPECT_EQ(sleeps.seconds().size(), c.polls) << c.what;
  }
}

TEST_F(FinalizeTest, CancelEndsTheOrderWait) {
  order();
  order_polls([](int) { return std::string("{\"status\":\"processing\"}"); });
  sleeps.cancel_during(3);
  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(error(), "cancelled while waiting for the certificate");
  EXPECT_EQ(fake.requests_to("/order/1").size(), 2u);
  EXPECT_TRUE(fake.requests_to("/cert/").empty());
  EXPECT_STREQ(g.state, "validated");
  EXPECT_EQ(qvtest::file_mode(storage + "/certificate.pem"), -1);
}

TEST_F(FinalizeTest, AnswerErrors) {
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  const std::string cert = acme_get_certificate(), key = acme_get_private_key();
  const struct {
    const char *route;
    AcmeReply reply;
    std::string error;
  } cases[] = {
      {"/finalize/1", {403, std::string(350, 'f')}, "finalize HTTP 403: " + std::string(300, 'f')},
      {"/order/1", {404, "{}"}, "order poll HTTP 404"},
      {"/cert/1", {200, "not a certificate"}, "cert download HTTP 200"},
      {"/cert/1", {500, "-----BEGIN CERTIFICATE-----"}, "cert download HTTP 500"},
  };
  for (const auto &c : cases) {
    qvtest::FakeAuthority f;
    ASSERT_EQ(acme_init(f.config(storage).c_str()), 0);
    ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0);
    AcmeReply r = c.reply;
    f.on(c.route, [r](const AcmeRequest &) { return r; });
    EXPECT_EQ(acme_finalize(), -1) << c.route;
    EXPECT_EQ(error(), c.error);
    EXPECT_STREQ(g.state, "ordered");
    // The key made for the failed call is not handed out.
    expect_pair(cert, key, c.route);
  }
}

// What the download brings, as the fake issued it for the request or
// changed; the cut to 65535 characters included. Every refused chain leaves
// the earlier pair in the files and in the getters.
TEST_F(FinalizeTest, DownloadedChains) {
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  const std::string kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
  auto leaf_of = [kBegin](const std::string &chain) { return chain.substr(0, chain.find(kBegin, 1)); };
  auto issuer_of = [kBegin](const std::string &chain) { return chain.substr(chain.find(kBegin, 1)); };
  // Pads between leaf and issuer so that the 65535th character falls at
  // offset into the issuer's block.
  auto cut_at = [=](size_t offset) {
    return [=](const std::string &chain) {
      const std::string leaf = leaf_of(chain);
      return leaf + std::string(65535 - leaf.size() - offset, '\n') + issuer_of(chain);
    };
  };
  const std::string kept_inside = "certificate chain cut at 65535 characters ends inside a certificate (";
  const std::string other_key = qvtest::test_pki().server_cert + qvtest::test_pki().ca_cert;
  const std::string kBadBase64 =
      "certificate chain does not parse: certificate 2: PEM - PEM string is not as expected : BASE64 - "
      "Invalid character in input (-0x112c)";
  const struct {
    const char *what;
    std::function<std::string(const std::string &)> body;
    std::string error;  // "" when accepted; a prefix for the cut chains
  } cases[] = {
      {"comments and blank lines outside the blocks",
       [=](const std::string &c) { return "# issued\n\n" + leaf_of(c) + "\nthe issuer:\n" + issuer_of(c) + "\n"; },
       ""},
      {"a long tail after the chain is cut off", [](const std::string &c) { return c + std::string(70000, 'c'); },
       ""},
      {"the cut falls inside the issuer", cut_at(200), kept_inside},
      {"the cut falls inside the issuer's BEGIN line", cut_at(10), kept_inside},
      {"the cut falls inside the issuer's END line", cut_at(issuer_of(fake.issued_chain()).size() - 5),
       kept_inside},
      {"the body ends inside a certificate", [=](const std::string &c) { return c + kBegin + "\nMIIB"; },
       "cert download incomplete: the chain ends inside a certificate"},
      {"the body ends inside a BEGIN line", [=](const std::string &c) { return c + "-----BEGIN CERTIF"; },
       "cert download incomplete: the chain ends inside a certificate"},
      {"the body ends inside an END line",
       [=](const std::string &c) { return c.substr(0, c.size() - 4); },
       "cert download incomplete: the chain ends inside a certificate"},
      {"the words without a block", [](const std::string &) { return std::string("BEGIN CERTIFICATE, no dashes"); },
       "certificate chain holds no certificate"},
      {"a character that is no base64 in the issuer",
       [=](const std::string &c) { return leaf_of(c) + replace_first(issuer_of(c), "\nMII", "\nM*I"); },
       kBadBase64},
      {"base64 that is no certificate as the issuer",
       [=](const std::string &c) { return leaf_of(c) + kBegin + "\nbm90IGEgY2VydA==\n" + kEnd + "\n"; },
       "certificate chain does not parse: certificate 2: X509 - The CRT/CRL/CSR format is invalid, e.g. different type expected (-0x2180)"},
      {"the leaf's END line missing",
       [=](const std::string &c) { return replace_first(leaf_of(c), kEnd, "") + issuer_of(c); },
       replace_first(kBadBase64, "certificate 2", "certificate 1")},
      {"a chain for another key", [=](const std::string &) { return other_key; },
       "certificate is not for the new key"},
      {"the issuer before the leaf", [=](const std::string &c) { return issuer_of(c) + leaf_of(c); },
       "certificate is not for the new key"},
  };
  for (const auto &c : cases) {
    std::string cert = acme_get_certificate(), key = acme_get_private_key();
    order();
    serve_chain(c.body);
    const int rc = acme_finalize();
    serve_chain(nullptr);
    if (c.error.empty()) {
      EXPECT_EQ(rc, 0) << c.what << ": " << error();
      EXPECT_STREQ(g.state, "issued") << c.what;
      cert = c.body(fake.issued_chain()).substr(0, 65535);
      key = acme_get_private_key();
      EXPECT_TRUE(qvtest::leaf_matches_key(cert, key)) << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(error().substr(0, c.error.size()), c.error) << c.what << ": " << error();
      EXPECT_STREQ(g.state, "validated") << c.what;
    }
    expect_pair(cert, key, c.what);
    EXPECT_TRUE(qvtest::read_file(storage + "/certificate.pem") == cert) << c.what;
    EXPECT_TRUE(qvtest::read_file(storage + "/private.key") == key) << c.what;
  }
}

TEST_F(FinalizeTest, FailedDownloadThenGoodCall) {
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  const std::string cert = acme_get_certificate(), key = acme_get_private_key();
  order();
  serve_chain([](const std::string &) { return std::string(); });  // 200 without a body
  EXPECT_EQ(acme_finalize(), -1);
  EXPECT_EQ(error(), "cert download HTTP 200");
  expect_pair(cert, key, "after the failure");
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), key);
  // A good call after the failure: files and getters hold the new pair.
  serve_chain(nullptr);
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_NE(std::string(acme_get_private_key()), key);
  EXPECT_TRUE(qvtest::leaf_matches_key(acme_get_certificate(), acme_get_private_key()));
  EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), std::string(acme_get_certificate()));
  EXPECT_EQ(qvtest::read_file(storage + "/private.key"), std::string(acme_get_private_key()));
}

TEST_F(FinalizeTest, UnwritableStorageStillIssues) {
  const std::string missing = dir.file("no/such/dir");
  ASSERT_EQ(acme_init(fake.config(missing).c_str()), 0);
  order();
  ASSERT_EQ(acme_finalize(), 0) << error();
  EXPECT_STREQ(g.state, "issued");
  EXPECT_EQ(error(), "");
  EXPECT_TRUE(qvtest::leaf_matches_key(acme_get_certificate(), acme_get_private_key()));
  EXPECT_EQ(qvtest::file_mode(dir.file("no/such/dir/private.key")), -1);
  EXPECT_EQ(acme_finalize_info(),
            not_stored_info("no file can be created in the storage directory " + missing +
                            ": No such file or directory"));
  acme_reset();  // drops the pair, and with it what became of its files
  EXPECT_STREQ(acme_finalize_info(), "");
}

// A file that cannot be replaced (a directory in its place, which refuses
// the rename even for root, as an immutable file would), or a certificate
// larger than the process may write (a full disk fails the same write): the
// call still succeeds and hands out the new pair, which the authority has
// issued and no one else could get back; the files are left as they were,
// with no temporary or backup file beside them, and acme_finalize_info says
// why. With private.key blocked the certificate has already been renamed
// into place and must be put back.
TEST_F(FinalizeTest, StoringFailsPartWay) {
  const struct {
    const char *blocked;
    bool earlier_pair;
    rlim_t size_limit;  // 0: a directory in the file's place
    const char *error;
  } cases[] = {
      {"private.key", true, 0, "storing private.key failed: Is a directory"},
      {"private.key", false, 0, "storing private.key failed: Is a directory"},
      {"certificate.pem", true, 0, "storing certificate.pem failed: Is a directory"},
      {"certificate.pem", false, 0, "storing certificate.pem failed: Is a directory"},
      {"certificate.pem", true, 512, "storing certificate.pem failed: File too large"},
      {"certificate.pem", false, 512, "storing certificate.pem failed: File too large"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.error) + (c.earlier_pair ? " over an earlier pair" : " in an empty directory"));
    const std::string store = dir.file("store" + std::to_string(n++));
    ASSERT_EQ(acme_init(fake.config(store).c_str()), 0) << error();
    acme_reset();
    std::string cert, key;
    if (c.earlier_pair) {
      order();
      ASSERT_EQ(acme_finalize(), 0) << error();
      cert = acme_get_certificate();
      key = acme_get_private_key();
    }
    const std::string blocked = store + "/" + c.blocked;
    if (!c.size_limit) {
      ::unlink(blocked.c_str());
      ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    }
    const std::vector<std::string> files = qvtest::names_in(store);
    order();
    {
      std::unique_ptr<FileSizeLimit> limit;
      if (c.size_limit) limit = std::make_unique<FileSizeLimit>(c.size_limit);
      ASSERT_EQ(acme_finalize(), 0) << error();
    }
    EXPECT_EQ(error(), "");
    EXPECT_STREQ(g.state, "issued");
    EXPECT_EQ(acme_finalize_info(),
              not_stored_info(std::string(c.error) + "; certificate.pem and private.key are left as they were"));
    const std::string new_cert = acme_get_certificate(), new_key = acme_get_private_key();
    EXPECT_NE(new_key, key);
    EXPECT_TRUE(qvtest::leaf_matches_key(new_cert, new_key));
    EXPECT_TRUE(new_cert == fake.issued_chain());
    EXPECT_EQ(qvtest::names_in(store), files);
    if (c.size_limit) {
      EXPECT_TRUE(qvtest::read_file(store + "/certificate.pem") == cert);
      EXPECT_EQ(qvtest::read_file(store + "/private.key"), key);
    } else {
      const bool key_blocked = std::string(c.blocked) == "private.key";
      EXPECT_EQ(qvtest::read_file(store + (key_blocked ? "/certificate.pem" : "/private.key")),
                key_blocked ? cert : key);
    }

    // Once the file can be replaced, the next order stores its pair.
    if (!c.size_limit) {
      ASSERT_EQ(::rmdir(blocked.c_str()), 0);
    }
    order();
    ASSERT_EQ(acme_finalize(), 0) << error();
    EXPECT_EQ(acme_finalize_info(), stored_info(store));
    EXPECT_NE(std::string(acme_get_private_key()), new_key);
    EXPECT_TRUE(qvtest::leaf_matches_key(acme_get_certificate(), acme_get_private_key()));
    EXPECT_EQ(qvtest::read_file(store + "/certificate.pem"), std::string(acme_get_certificate()));
    EXPECT_EQ(qvtest::read_file(store + "/private.key"), std::string(acme_get_private_key()));
    EXPECT_EQ(qvtest::names_in(store), (std::vector<std::string>{"account.key", "certificate.pem", "private.key"}));
  }
}

TEST_F(FinalizeTest, RefusedBeforeSending) {
  const struct {
    const char *what;
    int domains;
    size_t len;
    std::string error;  // a prefix
  } cases[] = {
      {"no names", 0, 0, "no domains ordered"},
      // Longer names than any order may hold still fit the request, and a
      // request signed for them fits a signed request.
      {"names of 255 characters", 16, 255, ""},
  };
  for (const auto &c : cases) {
    order("{\"domains\":[\"a.test\"]}");
    g.domain_count = c.domains;
    for (int i = 0; i < c.domains; i++) {
      std::memset(g.domains[i], 'a' + i, c.len);
      g.domains[i][c.len] = '\0';
    }
    const std::string cert = acme_get_certificate(), key = acme_get_private_key();
    if (c.error.empty()) {
      EXPECT_EQ(acme_finalize(), 0) << c.what << ": " << error();
      continue;
    }
    EXPECT_EQ(acme_finalize(), -1) << c.what;
    EXPECT_EQ(error().substr(0, c.error.size()), c.error) << c.what << ": " << error();
    EXPECT_TRUE(fake.requests_to("/finalize").empty()) << c.what;
    expect_pair(cert, key, c.what);
  }
}

}  // namespace

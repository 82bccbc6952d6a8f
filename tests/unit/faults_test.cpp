// SPDX-License-Identifier: Apache-2.0
// Faults at every step of an issuance against the fake authority. Each case
// drives the flow normally up to one step, breaks exactly that step, and
// checks that the call fails with a message naming what failed, leaves the
// state as it was and leaves the earlier certificate and key alone, on disk
// and in the getters.
// Where the library's rules make a fault harmless, the call must succeed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "acme/client.h"
#include "acme/sleep.h"
#include "base/text.h"
#include "http/https_client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::AcmeRequest;
using Mode = qvtest::TlsTestServer::Misbehaviour;

enum Fault {
  kRefused,
  kCloseAfterHandshake,
  kCloseMidHeaders,
  kCloseMidBody,
  kHttp500,  // a problem document without Replay-Nonce
  kMalformed,
  kTruncated,
  kHang,
  kHuge,
  kInjected,  // the step's URL, as handed out, carries a header after CR LF
  kFaultCount,
  kHttp500WithNonce = kFaultCount,  // only tried at the nonce step
  kCutAfterFirstCertificate,        // only tried at the download step
};
const char *const kFaultNames[] = {"refused",   "closed after handshake", "closed mid-headers",
                                   "closed mid-body", "HTTP 500", "malformed JSON",
                                   "truncated JSON", "hung", "64 MiB", "control bytes in URL",
                                   "HTTP 500 with nonce", "closed after the first certificate"};

const char kAccepted[] = "";  // the call succeeds

struct Step {
  const char *name;
  int call;          // 0 acme_init, 1 acme_order, 2 acme_validate, 3 acme_finalize
  const char *line;  // how the step's request line begins
  // For a dead link: the request line whose answer hands out the step's URL
  // ("" for the configuration, nullptr when it is only in the client record).
  const char *named_by;
  const char *path;  // the path of the step's URL
  // Outcomes that differ per step. The truncated document is a whole answer
  // whose announced length is as short as its body.
  const char *http500, *malformed, *truncated;
};

// The transport faults name the host (or host and port) for every step.
const Step kSteps[] = {
    {"directory", 0, "GET /dir ", "", "/dir", "directory fetch HTTP 500",
     "directory missing newNonce/newAccount/newOrder", "directory missing newNonce/newAccount/newOrder"},
    // A HEAD answer has no body to be wrong.
    {"nonce", 1, "HEAD /nonce ", "GET /dir ", "/nonce", "no Replay-Nonce from newNonce", kAccepted,
     kAccepted},
    // Status and Location are all newAccount needs; its body is not read.
    {"newAccount", 1, "POST /acct ", "GET /dir ", "/acct", "newAccount HTTP 500: {", kAccepted, kAccepted},
    {"newOrder", 1, "POST /order ", "GET /dir ", "/order", "newOrder HTTP 500: {",
     "order missing finalize/authorizations", "order missing finalize/authorizations"},
    // The lenient tokenizer reads an HTML page as one value: a document
    // without a challenge (and without a name to show).
    {"authorization", 1, "POST /authz/0 ", "POST /order ", "/authz/0", "authz fetch HTTP 500",
     "no dns-01 challenge offered for ", "authz parse failed"},
    // The challenge's answer body is not read.
    {"challenge", 2, "POST /chal/0 ", "POST /authz/0 ", "/chal/0", "challenge respond HTTP 500: {",
     kAccepted, kAccepted},
    // A document without a readable status counts as still pending, so the
    // poll goes on to the end of its budget.
    {"authorization poll", 2, "POST /authz/0 ", nullptr, "/authz/0", "authz poll HTTP 500",
     "authorization for a.test ended: pending", "authorization for a.test ended: pending"},
    // The finalize answer's body is not read.
    {"finalize", 3, "POST /finalize/1 ", "POST /order ", "/finalize/1", "finalize HTTP 500: {", kAccepted,
     kAccepted},
    {"order poll", 3, "POST /order/1 ", "POST /order ", "/order/1", "order poll HTTP 500",
     "order never reached valid (status=pending)", "order never reached valid (status=pending)"},
    // Half a chain is refused: it must not replace the stored pair.
    {"download", 3, "POST /cert/1 ", "POST /order/1 ", "/cert/1", "cert download HTTP 500",
     "cert download HTTP 200", "cert download incomplete: the chain ends inside a certificate"},
};

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The steps whose request may change state at the authority: a lost answer
// to one of them says so, since sending it again could do it twice.
bool changes_state(const Step &s) {
  for (const char *line : {"POST /acct ", "POST /order ", "POST /chal/0 ", "POST /finalize/1 "})
    if (std::strcmp(s.line, line) == 0) return true;
  return false;
}

std::string expected(const Step &s, Fault f, const std::string &dead_port) {
  switch (f) {
    case kRefused: return "connect 127.0.0.1:" + dead_port + " failed";
    case kCloseAfterHandshake:
      if (changes_state(s))
        return std::string(s.path) + "; it may have been carried out: the connection was closed";
      return "malformed HTTP response from 127.0.0.1";
    case kCloseMidHeaders: return "malformed HTTP response from 127.0.0.1";
    // The transport knows the body is incomplete; a HEAD answer has none to cut.
    case kCloseMidBody: return starts_with(s.line, "HEAD ") ? kAccepted : "127.0.0.1: body cut short: ";
    // Each certificate whole, so only the transport can tell the chain is short.
    case kCutAfterFirstCertificate: return "127.0.0.1: body cut short: 1648 of 3297 bytes";
    case kHang: return "TLS read from 127.0.0.1 timed out";
    // A HEAD answer ends with its head, which carries no nonce here: the
    // 64 MiB after it are never read.
    case kHuge:
      return starts_with(s.line, "HEAD ") ? "no Replay-Nonce from newNonce"
                                          : "response from 127.0.0.1 is larger than 16777216 bytes";
    case kHttp500: return s.http500;
    case kMalformed: return s.malformed;
    case kInjected: return "URL has byte 0x";
    default: return s.truncated;
  }
}

// Appended to the step's URL where the authority hands it out: in a JSON
// document the lenient tokenizer keeps CR LF; a header line cannot carry
// one, but a tab.
const char kInjection[] = "\r\nX-Injected: yes\r\n";
const char kHeaderInjection[] = "\tX-Injected: yes";

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A PEM text shaped like one certificate, of exactly size bytes.
std::string certificate_of_size(std::size_t size, char fill) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  const std::size_t lines = size - begin.size() - end.size();
  std::string pem = begin;
  for (std::size_t i = 0; i < lines; ++i) pem += i % 65 == 64 || i + 1 == lines ? '\n' : fill;
  return pem + end;
}

// A port on 127.0.0.1 where nothing listens.
std::string closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// Under valgrind every flight of a handshake takes far longer: a short limit
// would also cut the healthy requests that come before the hung one.
int hang_timeout_ms() {
  const char *preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "vgpreload") ? 3000 : 300;
}

int run_call(int call, const std::string &config) {
  switch (call) {
    case 0: return acme_init(config.c_str());
    case 1: return acme_order("{\"domains\":[\"a.test\"]}");
    case 2: return acme_validate();
    default: return acme_finalize();
  }
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quivarel::set_sleep_function([](unsigned) {});
    storage = dir.file("state");
  }
  void TearDown() override {
    quivarel::set_sleep_function(nullptr);
    quivarel::set_io_timeout_ms(0);
  }

  void issue() {
    qvtest::FakeAuthority fake;
    for (int call = 0; call < 4; call++)
      ASSERT_EQ(run_call(call, fake.config(storage)), 0) << acme_last_error();
  }

  // Breaks exactly the step's request from now on; *hits counts the
  // answers it spoiled. relinked is the step's URL as relink hands it out.
  static void arm(qvtest::FakeAuthority &fake, const Step &s, Fault f, const std::string &relinked,
                  std::shared_ptr<int> hits) {
    const std::string line = s.line;
    if (f == kRefused || f == kInjected) {
      if (!s.named_by) quivarel::copy_text(g.authz[0].authz_url, relinked);
      ++*hits;  // never reaches the authority: the message shows the URL
      return;
    }
    if (f == kCutAfterFirstCertificate) {
      // A chain of 3297 bytes whose first certificate is exactly the half
      // that a connection closed mid-body delivers.
      const std::string chain = certificate_of_size(1648, 'A') + certificate_of_size(1649, 'B');
      fake.on("/", [line, chain](const AcmeRequest &req) -> std::optional<AcmeReply> {
        if (!starts_with(req.raw, line)) return std::nullopt;
        return AcmeReply{200, chain};
      });
      f = kCloseMidBody;
    }
    static const Mode kModes[] = {Mode::kNone, Mode::kCloseAfterHandshake, Mode::kCloseMidHeaders,
                                  Mode::kCloseMidBody, Mode::kNone, Mode::kNone, Mode::kNone,
                                  Mode::kNeverAnswer, Mode::kHugeAnswer, Mode::kNone};
    if (f < kFaultCount && kModes[f] != Mode::kNone) {
      const Mode mode = kModes[f];
      fake.server().set_fault_picker([line, mode, hits](const std::string &raw) {
        if (!starts_with(raw, line)) return Mode::kNone;
        ++*hits;
        return mode;
      });
      if (f == kHang) quivarel::set_io_timeout_ms(hang_timeout_ms());
      return;
    }
    fake.on("/", [&fake, line, f, hits](const AcmeRequest &req) -> std::optional<AcmeReply> {
      if (!starts_with(req.raw, line)) return std::nullopt;
      ++*hits;
      if (f == kHttp500 || f == kHttp500WithNonce)
        return AcmeReply{500, "{\"type\":\"urn:ietf:params:acme:error:serverInternal\"}", "",
                         f == kHttp500WithNonce};
      AcmeReply r = fake.default_reply(req);  // status and headers as usual
      if (f == kMalformed) r.body = "<html><body>502 Bad Gateway</body></html>";
      else r.body.resize(r.body.size() / 2);
      return r;
    });
  }

  // Hands out the step's URL as `to` (`header_to` in a header line)
  // wherever the flow learns it; arm sets it where only the client record
  // holds it.
  static void relink(qvtest::FakeAuthority &fake, const Step &s, const std::string &to,
                     const std::string &header_to, std::string &config) {
    const std::string from = fake.base_url() + s.path;
    if (!s.named_by) return;
    if (!*s.named_by) {
      config = replace_all(config, from, to);
      return;
    }
    const std::string line = s.named_by;
    fake.on("/", [&fake, line, from, to, header_to](const AcmeRequest &req) -> std::optional<AcmeReply> {
      if (!starts_with(req.raw, line)) return std::nullopt;
      AcmeReply r = fake.default_reply(req);
      r.body = replace_all(r.body, from, to);
      r.headers = replace_all(r.headers, from, header_to);
      return r;
    });
  }

  void run_case(const Step &s, Fault f) {
    SCOPED_TRACE(std::string(s.name) + " / " + kFaultNames[f]);
    qvtest::FakeAuthority fake;
    ASSERT_TRUE(fake.ok());
    const std::string port = closed_port(), url = fake.base_url() + s.path;
    const std::string dead = "https://127.0.0.1:" + port + s.path;
    std::string config = fake.config(storage);
    if (f == kRefused) relink(fake, s, dead, dead, config);
    if (f == kInjected) relink(fake, s, url + kInjection, url + kHeaderInjection, config);
    for (int call = 0; call < s.call; call++) ASSERT_EQ(run_call(call, config), 0) << acme_last_error();
    auto hits = std::make_shared<int>(0);
    arm(fake, s, f, f == kInjected ? url + kInjection : dead, hits);
    const std::string state = s.call == 0 ? "idle" : g.state;  // a failed acme_init leaves "idle"
    const std::string cert = qvtest::read_file(storage + "/certificate.pem");
    const std::string key = qvtest::read_file(storage + "/private.key");
    const std::string cert_text = acme_get_certificate(), key_text = acme_get_private_key();

    const int rc = run_call(s.call, config);
    quivarel::set_io_timeout_ms(0);
    const std::string want = f == kHttp500WithNonce ? kAccepted : expected(s, f, port);
    const std::string error = acme_last_error();
    EXPECT_GT(*hits, 0);
    if (want.empty()) {
      EXPECT_EQ(rc, 0) << error;
      return;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_NE(error.find(want), std::string::npos) << error;
    EXPECT_EQ(g.state, state);
    EXPECT_EQ(qvtest::read_file(storage + "/certificate.pem"), cert);
    EXPECT_EQ(qvtest::read_file(storage + "/private.key"), key);
    EXPECT_EQ(acme_get_certificate(), cert_text);
    EXPECT_EQ(acme_get_private_key(), key_text);
    if (f == kInjected) {
      // Refused before connecting, in one line showing the URL up to the byte.
      const std::string shown = " at offset " + std::to_string(url.size()) + ": " + url;
      EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
      EXPECT_EQ(error.compare(error.size() - std::min(error.size(), shown.size()), shown.size(), shown), 0) << error;
      for (const AcmeRequest &r : fake.requests()) EXPECT_EQ(r.raw.find("X-Injected"), std::string::npos) << r.raw;
    }
  }

  qvtest::TempDir dir;
  std::string storage;
};

TEST_F(FaultsTest, EveryStepUnderEveryFault) {
  issue();  // the pair on disk that no failure may touch
  ASSERT_NE(qvtest::read_file(storage + "/private.key"), "");
  ASSERT_EQ(qvtest::read_file(storage + "/private.key"), std::string(acme_get_private_key()));
  for (const Step &s : kSteps)
    for (int f = 0; f < kFaultCount; f++) run_case(s, static_cast<Fault>(f));
  // A 500 that still carries a nonce is as good as any other nonce answer.
  run_case(kSteps[1], kHttp500WithNonce);
  // Half a chain that ends between two certificates looks whole to the
  // download step: it must not replace the stored pair either.
  run_case(kSteps[9], kCutAfterFirstCertificate);
}

}  // namespace

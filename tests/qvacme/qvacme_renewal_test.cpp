// SPDX-License-Identifier: Apache-2.0
// What qvacme knows about a stored certificate and when it renews it: the
// facts read from the certificate, the moments of messages and files, the
// renewal record and the decision, with the authority replaced by a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "shared/utc_time.h"
#include "storage/renewal_facts.h"
#include "support/fixed_clock.h"
#include "support/temp_dir.h"

#ifndef QVACME_TEST_SOURCE_DIR
#error "QVACME_TEST_SOURCE_DIR must name tests/qvacme"
#endif

namespace {

using qvacme::CertificateFacts;
using qvacme::Decision;
using qvacme::RenewalAnswer;
using qvacme::RenewalState;

constexpr std::time_t kDay = 86400;

std::time_t utc(const char* text) {
  std::time_t t = 0;
  EXPECT_TRUE(qvacme::parse_utc(text, t)) << text;
  return t;
}

TEST(QvacmeUtcTime, ReadsRfc3339AndWritesItBack) {
  const struct {
    const char* text;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2027-01-31T10:12:05Z", "2027-01-31T10:12:05Z"},
      {"2027-01-31t10:12:05z", "2027-01-31T10:12:05Z"},
      {"2027-01-31T10:12:05.123456789Z", "2027-01-31T10:12:05Z"},
      {"2027-01-31T12:12:05+02:00", "2027-01-31T10:12:05Z"},
      {"2027-01-31T00:12:05-10:30", "2027-01-31T10:42:05Z"},
      {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"0074-04-29T09:12:04Z", "0074-04-29T09:12:04Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:30:00+01:00", nullptr},
      {"9999-12-31T23:30:00-01:00", nullptr},
      {"2027-02-29T00:00:00Z", nullptr},
      {"2027-04-31T00:00:00Z", nullptr},
      {"2027-13-01T00:00:00Z", nullptr},
      {"2027-01-31T24:00:00Z", nullptr},
      {"2027-01-31T10:12:05", nullptr},
      {"2027-01-31 10:12:05Z", nullptr},
      {"2027-01-31T10:12:05.Z", nullptr},
      {"2027-01-31T10:12:05+0200", nullptr},
      {"2027-01-31T10:12:05Zjunk", nullptr},
      {"2027-1-31T10:12:05Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::time_t t = 0;
    const bool ok = qvacme::parse_utc(c.text, t);
    EXPECT_EQ(ok, c.utc != nullptr) << c.text;
    if (ok && c.utc) {
      EXPECT_EQ(qvacme::utc_seconds(t), c.utc) << c.text;
    }
  }
  // Every prefix of a valid text is refused.
  const std::string whole = "2027-01-31T12:12:05.5+02:00";
  for (size_t n = 0; n < whole.size(); ++n) {
    std::time_t t = 0;
    EXPECT_FALSE(qvacme::parse_utc(whole.substr(0, n), t)) << whole.substr(0, n);
  }
  EXPECT_EQ(qvacme::utc_minutes(utc("2027-01-31T10:12:59Z")), "2027-01-31T10:12Z");
}

// A chain made by a second implementation (Python's cryptography), with the
// identifier it computes itself.
struct MadeChain {
  std::string chain, key, identifier;
};

MadeChain make_chain(std::time_t not_before, std::time_t not_after, const std::string& serial_hex,
                     const std::vector<std::string>& names) {
  std::string cmd = "python3 '" QVACME_TEST_SOURCE_DIR "/make_test_cert.py' " + std::to_string(not_before) + " " +
                    std::to_string(not_after) + " " + serial_hex;
  for (const auto& n : names) cmd += " '" + n + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  MadeChain m;
  const size_t key_at = out.find("KEY\n"), id_at = out.find("ID ");
  if (key_at == std::string::npos || id_at == std::string::npos) {
    ADD_FAILURE() << "make_test_cert.py failed: " << out;
    return m;
  }
  m.chain = out.substr(0, key_at);
  m.key = out.substr(key_at + 4, id_at - key_at - 4);
  m.identifier = out.substr(id_at + 3);
  while (!m.identifier.empty() && m.identifier.back() == '\n') m.identifier.pop_back();
  return m;
}

TEST(QvacmeCertificateFacts, ReadsNamesIssuerDatesAndIdentifier) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z"), na = utc("2027-03-31T23:59:59Z");
  // Serials with the top bit set carry a leading zero byte in DER, which
  // the identifier keeps; a short one has none.
  for (const char* serial : {"80ab01cd", "7fab01cd", "01", "ffffffffffffffffffffffffffffffff"}) {
    const MadeChain m = make_chain(nb, na, serial, {"a.test", "*.a.test", "www.a.test"});
    std::string why;
    const auto f = qvacme::read_certificate_facts(m.chain, why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->names, (std::vector<std::string>{"a.test", "*.a.test", "www.a.test"}));
    EXPECT_EQ(f->issuer, "CN=qvacme test issuer, O=qvacme tests");
    EXPECT_EQ(f->not_before, nb);
    EXPECT_EQ(f->not_after, na);
    EXPECT_EQ(f->identifier, m.identifier) << serial;
    std::string upper = serial;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(f->serial, upper);
    EXPECT_EQ(f->leaf_pem, qvacme::first_certificate_pem(m.chain));
    EXPECT_EQ(f->leaf_pem.find("-----BEGIN CERTIFICATE-----", 1), std::string::npos);
  }

  const MadeChain m = make_chain(nb, na, "42", {"a.test"});
  std::string why;
  for (const std::string& bad : {std::string(), m.key, m.chain.substr(0, m.chain.size() / 4),
                                 m.chain.substr(0, 200) + "-----END CERTIFICATE-----\n"}) {
    EXPECT_FALSE(qvacme::read_certificate_facts(bad, why));
    EXPECT_NE(why, "");
  }
}

// The authority, as a table: the answer it gives and how often it was asked.
class FakeAuthority : public qvacme::RenewalInfoSource {
 public:
  RenewalAnswer ask(const CertificateFacts&) override {
    ++asked;
    return answer;
  }
  RenewalAnswer answer;
  int asked = 0;
};

RenewalAnswer window_answer(std::time_t start, std::time_t end, long retry_after = 3600) {
  RenewalAnswer a;
  a.kind = RenewalAnswer::Kind::kWindow;
  a.window.start = start;
  a.window.end = end;
  a.retry_after = retry_after;
  return a;
}

CertificateFacts facts(std::time_t not_before, std::time_t lifetime) {
  CertificateFacts c;
  c.names = {"a.test"};
  c.not_before = not_before;
  c.not_after = not_before + lifetime - 1;
  c.identifier = "aki.serial";
  return c;
}

double half() { return 0.5; }

TEST(QvacmeDecision, LifetimeRuleWithoutAWindow) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const struct {
    std::time_t lifetime;
    std::time_t now_after_issue;
    bool due;
    const char* text;
  } cases[] = {
      {90 * kDay, 59 * kDay, false, "not due until 2027-03-02T00:00Z (a third of the lifetime left)"},
      {90 * kDay, 60 * kDay, true, "due since 2027-03-02T00:00Z (a third of the lifetime left)"},
      {45 * kDay, 29 * kDay, false, "not due until 2027-01-31T00:00Z (a third of the lifetime left)"},
      {10 * kDay, 7 * kDay, true, "due since 2027-01-07T16:00Z (a third of the lifetime left)"},
      {6 * kDay, 2 * kDay, false, "not due until 2027-01-04T00:00Z (half of the lifetime left)"},
      {6 * kDay, 3 * kDay, true, "due since 2027-01-04T00:00Z (half of the lifetime left)"},
      {90 * kDay, 90 * kDay, true, "expired at 2027-03-31T23:59Z"},
  };
  for (const auto& c : cases) {
    FakeAuthority ca;
    ca.answer.kind = RenewalAnswer::Kind::kNotOffered;
    RenewalState state;
    const Decision d = qvacme::decide(facts(nb, c.lifetime), {}, nb + c.now_after_issue, state, ca, half);
    EXPECT_EQ(d.due, c.due) << c.text;
    EXPECT_EQ(d.text(), c.text);
    EXPECT_TRUE(d.warnings.empty());
    EXPECT_FALSE(state.window);
  }
}

TEST(QvacmeDecision, ForceAndDaysComeFirst) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const CertificateFacts c = facts(nb, 90 * kDay);
  FakeAuthority ca;
  ca.answer = window_answer(nb + 60 * kDay, nb + 62 * kDay);
  RenewalState state;
  Decision d = qvacme::decide(c, {std::nullopt, true}, nb + kDay, state, ca, half);
  EXPECT_TRUE(d.due);
  EXPECT_EQ(d.text(), "forced with --force");
  d = qvacme::decide(c, {30, false}, nb + 59 * kDay, state, ca, half);
  EXPECT_EQ(d.text(), "not due until 2027-03-01T23:59Z (--days 30)");
  d = qvacme::decide(c, {30, false}, nb + 61 * kDay, state, ca, half);
  EXPECT_EQ(d.text(), "due since 2027-03-01T23:59Z (--days 30)");
  EXPECT_EQ(ca.asked, 0) << "--force and --days need no renewal information";
}

TEST(QvacmeDecision, WindowFromTheAuthorityIsKeptUntilRetryAfter) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const CertificateFacts c = facts(nb, 90 * kDay);
  const std::time_t start = utc("2027-03-01T00:00:00Z"), end = utc("2027-03-03T00:00:00Z");
  FakeAuthority ca;
  ca.answer = window_answer(start, end, 7200);
  RenewalState state;
  std::time_t now = nb + kDay;
  Decision d = qvacme::decide(c, {}, now, state, ca, half);
  EXPECT_FALSE(d.due);
  EXPECT_EQ(d.text(), "not due until 2027-03-02T00:00Z (renewal window from the authority)");
  EXPECT_EQ(ca.asked, 1);
  ASSERT_TRUE(state.window);
  EXPECT_EQ(state.certificate, "aki.serial");
  EXPECT_EQ(state.asked_at, now);
  EXPECT_EQ(state.ask_again_at, now + 7200);

  // Before Retry-After has passed the kept answer serves, whatever the
  // random source says now.
  d = qvacme::decide(c, {}, now + 7199, state, ca, [] { return 0.0; });
  EXPECT_EQ(ca.asked, 1);
  EXPECT_EQ(d.at, utc("2027-03-02T00:00:00Z"));

  // Asked again: the same window keeps the moment drawn; another window
  // gets a new one.
  d = qvacme::decide(c, {}, now + 7200, state, ca, [] { return 0.0; });
  EXPECT_EQ(ca.asked, 2);
  EXPECT_EQ(d.at, utc("2027-03-02T00:00:00Z"));
  ca.answer = window_answer(start - kDay, end - kDay, 7200);
  d = qvacme::decide(c, {}, now + 3 * 7200, state, ca, [] { return 0.0; });
  EXPECT_EQ(ca.asked, 3);
  EXPECT_EQ(d.text(), "not due until 2027-02-28T00:00Z (renewal window from the authority)");

  // A window in the past (a revoked certificate): due now.
  ca.answer = window_answer(now - 7200, now - 3600);
  d = qvacme::decide(c, {}, now + 4 * 7200, state, ca, half);
  EXPECT_TRUE(d.due);
  EXPECT_EQ(d.basis, "renewal window from the authority");

  // What was kept for another certificate does not count for this one.
  CertificateFacts other = c;
  other.identifier = "aki.other";
  ca.answer.kind = RenewalAnswer::Kind::kNotOffered;
  d = qvacme::decide(other, {}, now + 4 * 7200 + 1, state, ca, half);
  EXPECT_EQ(d.basis, "a third of the lifetime left");
  EXPECT_EQ(state.certificate, "aki.other");
  EXPECT_FALSE(state.window);
}

TEST(QvacmeDecision, MomentsAreDrawnWithinTheWindow) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const std::time_t start = utc("2027-03-01T00:00:00Z"), end = utc("2027-03-03T00:00:00Z");
  const struct {
    double random;
    std::time_t start, end;
    std::time_t at;
  } cases[] = {
      {0.0, start, end, start},
      {0.25, start, end, start + kDay / 2},
      {0.999999999999, start, end, end - 1},
      {1.0, start, end, end - 1},  // a source that breaks its promise
      {0.5, start, start, start},  // an empty window
      {0.5, end, start, end},      // one that ends before it starts
  };
  for (const auto& c : cases) {
    FakeAuthority ca;
    ca.answer = window_answer(c.start, c.end);
    RenewalState state;
    const Decision d = qvacme::decide(facts(nb, 90 * kDay), {}, nb, state, ca, [&] { return c.random; });
    EXPECT_EQ(d.at, c.at) << c.random;
  }
}

TEST(QvacmeDecision, TheLifetimeBoundsTheAuthoritysWindow) {
  // 90 days from 2027-01-01: a third is left from 2027-03-02T00:00Z, a sixth
  // from 2027-03-17T00:00Z, and it expires at 2027-03-31T23:59:59Z. 6 days
  // from then: half is left from 2027-01-04T00:00Z, a quarter from 12:00Z.
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const char* const kLate = "the authority's renewal window, %s, ends after the certificate expires at %s; "
                            "renewing by the lifetime rule at the latest";
  const struct {
    const char* what;
    std::time_t lifetime;
    std::time_t start, end;
    double random;
    std::time_t now;
    const char* text;
    const char* window;  // in the warning; nullptr: no warning
  } cases[] = {
      {"0 days left, a window after expiry", 90 * kDay, utc("2027-06-01T00:00:00Z"), utc("2027-06-03T00:00:00Z"), 0.5,
       utc("2027-03-31T12:00:00Z"), "due since 2027-03-02T00:00Z (a third of the lifetime left)",
       "2027-06-01T00:00Z to 2027-06-03T00:00Z"},
      {"a window in 2099", 90 * kDay, utc("2099-01-01T00:00:00Z"), utc("2099-01-02T00:00:00Z"), 0.5, nb + kDay,
       "not due until 2027-03-02T00:00Z (a third of the lifetime left)", "2099-01-01T00:00Z to 2099-01-02T00:00Z"},
      {"a window at the end of 9999", 90 * kDay, utc("9999-12-30T00:00:00Z"), utc("9999-12-31T23:59:59Z"), 0.5,
       utc("2027-03-31T23:00:00Z"), "due since 2027-03-02T00:00Z (a third of the lifetime left)",
       "9999-12-30T00:00Z to 9999-12-31T23:59Z"},
      {"a window that begins before expiry and ends after it", 90 * kDay, utc("2027-03-30T00:00:00Z"),
       utc("2027-04-10T00:00:00Z"), 0.5, nb + kDay, "not due until 2027-03-02T00:00Z (a third of the lifetime left)",
       "2027-03-30T00:00Z to 2027-04-10T00:00Z"},
      {"a moment drawn early in a window that ends after expiry", 90 * kDay, utc("2027-02-10T00:00:00Z"),
       utc("2099-01-01T00:00:00Z"), 0.0, nb + kDay,
       "not due until 2027-02-10T00:00Z (renewal window from the authority)",
       "2027-02-10T00:00Z to 2099-01-01T00:00Z"},
      {"a window before expiry but late in the lifetime", 90 * kDay, utc("2027-03-20T00:00:00Z"),
       utc("2027-03-22T00:00:00Z"), 0.5, nb + 77 * kDay, "due since 2027-03-17T00:00Z (a sixth of the lifetime left)",
       nullptr},
      {"a window that ends at expiry", 90 * kDay, utc("2027-03-30T00:00:00Z"), utc("2027-03-31T23:59:59Z"), 0.5,
       nb + kDay, "not due until 2027-03-17T00:00Z (a sixth of the lifetime left)", nullptr},
      {"a window around a third left, its last second drawn", 90 * kDay, utc("2027-03-01T00:00:00Z"),
       utc("2027-03-03T00:00:00Z"), 1.0, nb + kDay,
       "not due until 2027-03-02T23:59Z (renewal window from the authority)", nullptr},
      {"6 days, a window around a third left", 6 * kDay, utc("2027-01-04T22:33:36Z"), utc("2027-01-05T01:26:24Z"),
       0.5, nb, "not due until 2027-01-05T00:00Z (renewal window from the authority)", nullptr},
      {"6 days, a window late in the lifetime", 6 * kDay, utc("2027-01-05T12:00:00Z"), utc("2027-01-06T00:00:00Z"),
       0.5, nb, "not due until 2027-01-05T12:00Z (a quarter of the lifetime left)", nullptr},
      {"6 days, a window after expiry", 6 * kDay, utc("2027-01-08T00:00:00Z"), utc("2027-01-09T00:00:00Z"), 0.5,
       nb + 5 * kDay, "due since 2027-01-04T00:00Z (half of the lifetime left)",
       "2027-01-08T00:00Z to 2027-01-09T00:00Z"},
  };
  for (const auto& c : cases) {
    const CertificateFacts cert = facts(nb, c.lifetime);
    FakeAuthority ca;
    ca.answer = window_answer(c.start, c.end);
    RenewalState state;
    const Decision d = qvacme::decide(cert, {}, c.now, state, ca, [&] { return c.random; });
    EXPECT_EQ(d.text(), c.text) << c.what;
    std::vector<std::string> want;
    if (c.window) {
      char line[256];
      std::snprintf(line, sizeof line, kLate, c.window, qvacme::utc_minutes(cert.not_after).c_str());
      want.push_back(line);
    }
    EXPECT_EQ(d.warnings, want) << c.what;
    // The window is kept as the authority said.
    ASSERT_TRUE(state.window) << c.what;
    EXPECT_EQ(state.window->start, c.start) << c.what;

    // A window kept from before is bounded the same way, and show's moment
    // is the decision's.
    const Decision again = qvacme::decide(cert, {}, c.now + 1, state, ca, half);
    EXPECT_EQ(ca.asked, 1) << c.what;
    EXPECT_EQ(again.text(), d.text()) << c.what;
    EXPECT_EQ(again.warnings, want) << c.what;
    std::string basis;
    std::vector<std::string> warnings;
    EXPECT_EQ(qvacme::window_due_at(cert, state, basis, warnings), d.at) << c.what;
    EXPECT_EQ(basis, d.basis) << c.what;
    EXPECT_EQ(warnings, want) << c.what;
  }
}

TEST(QvacmeDecision, RetryAfterIsBounded) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const struct {
    long retry_after, wait;
  } cases[] = {{-1, qvacme::kDefaultRetryAfter}, {0, 60}, {59, 60}, {3600, 3600}, {30 * kDay, kDay}};
  for (const auto& c : cases) {
    FakeAuthority ca;
    ca.answer = window_answer(nb + 60 * kDay, nb + 62 * kDay, c.retry_after);
    RenewalState state;
    qvacme::decide(facts(nb, 90 * kDay), {}, nb, state, ca, half);
    EXPECT_EQ(state.ask_again_at - nb, c.wait) << c.retry_after;
  }
}

TEST(QvacmeDecision, AnAuthorityThatCannotAnswerLeavesTheKeptWindowOrTheLifetime) {
  const std::time_t nb = utc("2027-01-01T00:00:00Z");
  const CertificateFacts c = facts(nb, 90 * kDay);
  FakeAuthority ca;
  ca.answer.kind = RenewalAnswer::Kind::kFailed;
  ca.answer.why = "renewalInfo HTTP 503";
  RenewalState state;
  Decision d = qvacme::decide(c, {}, nb + kDay, state, ca, half);
  EXPECT_EQ(d.basis, "a third of the lifetime left");
  EXPECT_EQ(d.warnings, std::vector<std::string>{"no renewal information from the authority: renewalInfo HTTP 503"});

  ca.answer = window_answer(nb + 50 * kDay, nb + 52 * kDay, 60);
  qvacme::decide(c, {}, nb + kDay, state, ca, half);
  ca.answer.kind = RenewalAnswer::Kind::kFailed;
  d = qvacme::decide(c, {}, nb + 2 * kDay, state, ca, half);
  EXPECT_EQ(ca.asked, 3);
  EXPECT_EQ(d.text(), "not due until 2027-02-21T00:00Z (renewal window from the authority)");
  ASSERT_EQ(d.warnings.size(), 2u);
  EXPECT_EQ(d.warnings[1], "using the renewal window asked for at 2027-01-02T00:00Z");

  // A certificate without an authority key identifier cannot be asked about.
  CertificateFacts anonymous = c;
  anonymous.identifier.clear();
  RenewalState fresh;
  d = qvacme::decide(anonymous, {}, nb + kDay, fresh, ca, half);
  EXPECT_EQ(ca.asked, 3);
  EXPECT_EQ(d.basis, "a third of the lifetime left");
}

TEST(QvacmeRenewalState, SurvivesTheFileAndRefusesWhatItCannotRead) {
  qvtest::TempDir dir;
  std::string why;
  auto none = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(none) << why;
  EXPECT_FALSE(none->window || none->last_check || none->last_renewal);

  RenewalState s;
  s.certificate = "aki.serial";
  s.window = qvacme::RenewalWindow{utc("2027-03-01T00:00:00Z"), utc("2027-03-03T00:00:00Z"), "https://ca/why"};
  s.renew_at = utc("2027-03-02T10:11:12Z");
  // Asked in the past: one asked after the clock's now is bounded by it.
  s.asked_at = utc("2020-01-02T00:00:00Z");
  s.ask_again_at = utc("2020-01-02T06:00:00Z");
  s.last_check = RenewalState::Event{utc("2027-01-02T00:00:01Z"), "not due", "not due until \"x\"\n"};
  s.last_renewal = RenewalState::Event{utc("2026-12-01T00:00:00Z"), "failed", "dns hook `h`: exited with status 3"};
  s.last_success_at = utc("2026-11-01T00:00:00Z");
  s.deploy_pending = true;
  s.revoked = RenewalState::Revocation{"aki.old", "keyCompromise", utc("2027-01-03T04:05:06Z")};
  s.pair_proof = "n4bQgYhMfWWaL-qgxVrQFaO_TxsrC4Is0V1sFbDwCgg";
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), s), "");
  EXPECT_EQ(qvtest::file_mode(dir.file("renewal.json")), 0600);
  const auto back = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(qvacme::renewal_state_json(*back, false), qvacme::renewal_state_json(s, false));

  // A window may start at the epoch, and the moment drawn in it be the epoch.
  s.window = qvacme::RenewalWindow{0, utc("1970-01-02T00:00:00Z"), ""};
  s.renew_at = 0;
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), s), "");
  const auto epoch = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(epoch) << why;
  EXPECT_EQ(qvacme::renewal_state_json(*epoch, false), qvacme::renewal_state_json(s, false));

  bool refused = true;
  for (const char* bad : {"", "[]", "{\"window\":{\"start\":\"soon\"}}", "{\"renew_at\":5}",
                          "{\"last_check\":[]}", "{\"window\":{\"end\":\"2027-03-03T00:00:00Z\"}}",
                          "{\"window\":{\"start\":\"2027-03-03T00:00:00Z\"}}",
                          "{\"revoked\":\"keyCompromise\"}", "{\"revoked\":{\"reason\":\"keyCompromise\"}}",
                          "{\"revoked\":{\"certificate\":\"a.b\",\"reason\":\"superseded\",\"at\":7}}"}) {
    qvtest::write_file(dir.file("renewal.json"), bad);
    EXPECT_FALSE(qvacme::read_renewal_state(dir.path(), why, &refused)) << bad;
    EXPECT_EQ(why, dir.file("renewal.json") + ": not a renewal record qvacme can read");
    EXPECT_FALSE(refused) << bad;
  }
}

TEST(QvacmeRenewalState, ARecordOthersCouldHaveWrittenIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  qvtest::TempDir dir, elsewhere;
  RenewalState s;
  s.deploy_pending = true;
  ASSERT_EQ(qvacme::write_renewal_state(elsewhere.path(), s), "");
  ASSERT_EQ(symlink(elsewhere.file("renewal.json").c_str(), dir.file("renewal.json").c_str()), 0);
  std::string why;
  bool refused = false;
  EXPECT_FALSE(qvacme::read_renewal_state(dir.path(), why, &refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(why, dir.file("renewal.json") + ": not trusted: a symbolic link");
  ASSERT_EQ(unlink(dir.file("renewal.json").c_str()), 0);
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), s), "");
  ASSERT_EQ(chown(dir.file("renewal.json").c_str(), 65534, 65534), 0);
  refused = false;
  EXPECT_FALSE(qvacme::read_renewal_state(dir.path(), why, &refused));
  EXPECT_TRUE(refused);
  EXPECT_EQ(why.rfind(dir.file("renewal.json") + ": not trusted: owner nobody (uid 65534), mode 0600", 0), 0u) << why;
}

TEST(QvacmeRenewalState, WhatAClockAheadWroteIsBoundedWhenReadBack) {
  const std::time_t now = utc("2027-01-02T00:00:00Z");
  const struct {
    const char* what;
    std::time_t asked_at, ask_again_at;
    std::time_t want_asked_at, want_ask_again_at;
  } cases[] = {
      {"as written", now - 3600, now + 7200, now - 3600, now + 7200},
      {"never asked", 0, 0, 0, 0},
      {"Retry-After beyond a day", now - 3600, utc("2029-01-01T00:00:00Z"), now - 3600, now - 3600 + kDay},
      {"Retry-After under a minute", now - 3600, now - 3599, now - 3600, now - 3540},
      {"asked in the future: ask again now", utc("2029-01-01T00:00:00Z"), utc("2029-01-01T06:00:00Z"), now, now},
      {"asked a second from now", now + 1, now + 6 * 3600, now, now},
      {"a moment to ask again without one of asking", 0, utc("2029-01-01T00:00:00Z"), 0, now + kDay},
  };
  for (const auto& c : cases) {
    RenewalState s;
    s.asked_at = c.asked_at;
    s.ask_again_at = c.ask_again_at;
    qvacme::bound_to_clock(s, now);
    EXPECT_EQ(s.asked_at, c.want_asked_at) << c.what;
    EXPECT_EQ(s.ask_again_at, c.want_ask_again_at) << c.what;
  }

  // Through the file: a record from 2099 does not silence the authority.
  qvtest::TempDir dir;
  RenewalState s;
  s.certificate = "aki.serial";
  s.window = qvacme::RenewalWindow{utc("2099-03-01T00:00:00Z"), utc("2099-03-03T00:00:00Z"), ""};
  s.renew_at = utc("2099-03-02T00:00:00Z");
  s.asked_at = utc("2099-01-01T00:00:00Z");
  s.ask_again_at = utc("2099-01-01T06:00:00Z");
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), s), "");
  const qvtest::FixedClock clock(utc("2027-01-01T00:00:00Z"));
  std::string why;
  const auto back = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->asked_at, clock.now());
  EXPECT_EQ(back->ask_again_at, clock.now());
  EXPECT_EQ(back->renew_at, s.renew_at) << "the window itself is the authority's";
}

TEST(QvacmeRenewalState, IssueKeepsWhetherItsDeployHookFailed) {
  qvtest::TempDir dir;
  const std::string path = dir.file("renewal.json");
  std::string why;
  // A hook that worked leaves no record where there was none.
  EXPECT_EQ(qvacme::keep_deploy_pending(dir.path(), false), "");
  EXPECT_EQ(qvtest::file_mode(path), -1);
  EXPECT_EQ(qvacme::keep_deploy_pending(dir.path(), true), "");
  EXPECT_TRUE(qvacme::read_renewal_state(dir.path(), why).value_or(RenewalState{}).deploy_pending) << why;
  // The rest of a record is kept; an unreadable one gives way.
  RenewalState s;
  s.last_renewal = RenewalState::Event{utc("2026-12-01T00:00:00Z"), "renewed", "forced with --force"};
  s.deploy_pending = true;
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), s), "");
  EXPECT_EQ(qvacme::keep_deploy_pending(dir.path(), false), "");
  auto back = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_FALSE(back->deploy_pending);
  EXPECT_EQ(back->last_renewal ? back->last_renewal->detail : "", "forced with --force");
  qvtest::write_file(path, "{");
  EXPECT_EQ(qvacme::keep_deploy_pending(dir.path(), true), "");
  back = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_TRUE(back->deploy_pending);
  EXPECT_EQ(qvacme::keep_deploy_pending(dir.file("missing"), true).rfind(dir.file("missing/renewal.json"), 0), 0u);
}

// Failed renewals back off: 1 minute, 10, 100, then a day, plus up to a
// tenth at random, never before the authority's Retry-After.
TEST(QvacmeBackoff, EachFailureWaitsLongerUpToADay) {
  const std::time_t t = utc("2027-01-02T00:00:00Z");
  const struct {
    const char* what;
    int failures_before;
    double random;
    long retry_after;
    std::time_t want_wait;
  } cases[] = {
      {"first failure", 0, 0.0, -1, 60},
      {"second", 1, 0.0, -1, 600},
      {"third", 2, 0.0, -1, 6000},
      {"fourth", 3, 0.0, -1, kDay},
      {"tenth: still a day", 9, 0.0, -1, kDay},
      {"jitter adds up to a tenth", 0, 0.5, -1, 63},
      {"jitter on a day", 3, 0.999, -1, kDay + 8631},
      {"random beyond its range is held to it", 1, 7.0, -1, 660},
      {"Retry-After longer than the back-off", 0, 0.0, 3600, 3600},
      {"Retry-After shorter than the back-off", 3, 0.0, 3600, kDay},
      {"Retry-After beyond a week is held to a week", 0, 0.0, 30 * kDay, 7 * kDay},
  };
  for (const auto& c : cases) {
    RenewalState s;
    s.consecutive_failures = c.failures_before;
    s.failed_settings = "abc";
    qvacme::record_failure(s, {t, "dns hook failed", false, c.retry_after, "abc"}, c.random);
    EXPECT_EQ(s.consecutive_failures, c.failures_before + 1) << c.what;
    EXPECT_EQ(s.next_attempt_at - t, c.want_wait) << c.what;
    EXPECT_EQ(s.last_problem, "dns hook failed") << c.what;
    EXPECT_FALSE(s.paused) << c.what;
  }
}

TEST(QvacmeBackoff, NamesThatKeepFailingAuthorizationPause) {
  // In the past, so the record read back is not bounded by the clock.
  const std::time_t t = utc("2020-01-02T00:00:00Z");
  RenewalState s;
  // Four failed authorizations, a failure of another kind between them
  // (neither counted nor clearing the count), then the fifth pauses.
  for (int i = 0; i < 4; ++i) qvacme::record_failure(s, {t, "authorization for a.test invalid", true, -1, "v1"}, 0);
  qvacme::record_failure(s, {t, "newOrder HTTP 503", false, -1, "v1"}, 0);
  EXPECT_EQ(s.authorization_failures, 4);
  EXPECT_FALSE(s.paused);
  qvacme::record_failure(s, {t, "authorization for a.test invalid: no TXT record", true, -1, "v1"}, 0);
  EXPECT_EQ(s.authorization_failures, qvacme::kPauseAfter);
  EXPECT_EQ(s.consecutive_failures, 6);
  EXPECT_TRUE(s.paused);

  // Paused whatever the clock says, and the line names the last problem.
  auto held = qvacme::held_back(s, "v1", t + 365 * kDay);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->due);
  EXPECT_EQ(held->text(),
            "paused after 5 runs in a row with failed authorizations (last: authorization for a.test invalid: no TXT "
            "record); renew --force or a change of its settings resumes it");
  // The record keeps it.
  qvtest::TempDir dir;
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), s), "");
  std::string why;
  auto back = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(qvacme::renewal_state_json(*back, false), qvacme::renewal_state_json(s, false));
  EXPECT_TRUE(qvacme::held_back(*back, "v1", t));

  // A failure under changed settings starts counting again.
  RenewalState changed = s;
  qvacme::record_failure(changed, {t, "authorization for a.test invalid", true, -1, "v2"}, 0);
  EXPECT_EQ(changed.consecutive_failures, 1);
  EXPECT_EQ(changed.authorization_failures, 1);
  EXPECT_FALSE(changed.paused);
  // A renewal that worked ends it all.
  qvacme::record_success(s);
  EXPECT_EQ(qvacme::renewal_state_json(s, false), qvacme::renewal_state_json(RenewalState{}, false));
}

TEST(QvacmeBackoff, ADueCertificateWaitsForItsNextAttempt) {
  const std::time_t t = utc("2027-01-02T00:00:00Z");
  RenewalState failing;
  qvacme::record_failure(failing, {t, "dns hook `h`: exited with status 3", false, -1, "v1"}, 0);
  qvacme::record_failure(failing, {t, "dns hook `h`: exited with status 3", false, -1, "v1"}, 0);
  const struct {
    const char* what;
    RenewalState state;
    const char* settings;
    std::time_t now;
    const char* held;  // nullptr: may be attempted
  } cases[] = {
      {"no failure", RenewalState{}, "v1", t, nullptr},
      {"before the next attempt", failing, "v1", t + 599,
       "next attempt after 2027-01-02T00:10Z (back-off after 2 failures in a row; last: dns hook `h`: exited with "
       "status 3)"},
      {"at the next attempt", failing, "v1", t + 600, nullptr},
      {"settings changed since", failing, "v2", t, nullptr},
  };
  for (auto c : cases) {
    const auto held = qvacme::held_back(c.state, c.settings, c.now);
    EXPECT_EQ(held ? held->text() : "(none)", c.held ? c.held : "(none)") << c.what;
    if (held) {
      EXPECT_EQ(held->at, t + 600) << c.what;
    }
  }
  RenewalState changed = failing;
  qvacme::held_back(changed, "v2", t);
  EXPECT_EQ(changed.consecutive_failures, 0) << "changed settings are a new start";
  EXPECT_TRUE(changed.last_problem.empty());
}

TEST(QvacmeBackoff, RecordsWithoutTheFailureMembersAndBadOnes) {
  qvtest::TempDir dir;
  std::string why;
  // A record of a qvacme before the back-off: no failures.
  qvtest::write_file(dir.file("renewal.json"),
                     "{\"certificate\":\"aki.serial\",\"last_renewal\":{\"at\":\"2027-01-01T00:00:00Z\",\"outcome\":"
                     "\"failed\",\"detail\":\"x\"},\"deploy_pending\":false}");
  auto old = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(old) << why;
  EXPECT_EQ(old->consecutive_failures, 0);
  EXPECT_FALSE(old->paused);
  EXPECT_FALSE(qvacme::held_back(*old, "v1", utc("2027-01-02T00:00:00Z")));
  EXPECT_EQ(old->last_success_at, 0) << "an older record does not know it";
  for (const char* bad : {"{\"consecutive_failures\":\"2\"}", "{\"consecutive_failures\":-1}",
                          "{\"authorization_failures\":1.5}", "{\"next_attempt_at\":\"later\"}",
                          "{\"last_success_at\":\"later\"}"}) {
    qvtest::write_file(dir.file("renewal.json"), bad);
    EXPECT_FALSE(qvacme::read_renewal_state(dir.path(), why)) << bad;
  }
  // A next attempt that a clock far ahead wrote is no later than a week from now.
  RenewalState ahead;
  qvacme::record_failure(ahead, {utc("2099-01-01T00:00:00Z"), "x", false, -1, "v1"}, 0);
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), ahead), "");
  std::optional<RenewalState> back;
  {
    const qvtest::FixedClock clock(utc("2027-01-01T00:00:00Z"));
    back = qvacme::read_renewal_state(dir.path(), why);
    ASSERT_TRUE(back) << why;
    EXPECT_LE(back->next_attempt_at, clock.now() + 7 * kDay);
  }
  // Issue keeps its success, forgets the failures, and keeps the rest.
  ahead.deploy_pending = true;
  ahead.other_account_certificate = "aki.serial";
  ASSERT_EQ(qvacme::write_renewal_state(dir.path(), ahead), "");
  EXPECT_EQ(qvacme::record_issued(dir.path(), utc("2027-01-05T00:00:00Z")), "");
  back = qvacme::read_renewal_state(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->last_success_at, utc("2027-01-05T00:00:00Z"));
  EXPECT_EQ(back->consecutive_failures, 0);
  EXPECT_TRUE(back->deploy_pending);
  EXPECT_EQ(back->other_account_certificate, "aki.serial");
  EXPECT_EQ(qvacme::settings_digest("a"), qvacme::settings_digest("a"));
  EXPECT_NE(qvacme::settings_digest("a"), qvacme::settings_digest("b"));
}

}  // namespace

// A revocation counts for the certificate it names, and only keyCompromise
// makes its key one never to certify again.
TEST(QvacmeRenewalState, ARevocationBelongsToTheCertificateItNames) {
  qvacme::CertificateFacts current;
  current.identifier = "aki.serial";
  qvacme::CertificateFacts anonymous;  // no authority key identifier
  const struct {
    std::optional<RenewalState::Revocation> revoked;
    const qvacme::CertificateFacts* certificate;
    bool counts;
    bool compromised;
  } cases[] = {
      {std::nullopt, &current, false, false},
      {RenewalState::Revocation{"aki.serial", "keyCompromise", 1}, &current, true, true},
      {RenewalState::Revocation{"aki.serial", "superseded", 1}, &current, true, false},
      {RenewalState::Revocation{"aki.serial", "unspecified", 1}, &current, true, false},
      // The record of the certificate renewal replaced says nothing of the new one.
      {RenewalState::Revocation{"aki.older", "keyCompromise", 1}, &current, false, false},
      {RenewalState::Revocation{"", "keyCompromise", 1}, &anonymous, false, false},
  };
  for (const auto& c : cases) {
    RenewalState s;
    s.revoked = c.revoked;
    const std::string label = c.revoked ? c.revoked->certificate + " " + c.revoked->reason : "none";
    EXPECT_EQ(qvacme::revocation_of(s, *c.certificate) != nullptr, c.counts) << label;
    EXPECT_EQ(qvacme::key_compromised(s, *c.certificate), c.compromised) << label;
  }
}

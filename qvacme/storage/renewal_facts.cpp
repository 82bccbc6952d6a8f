// SPDX-License-Identifier: Apache-2.0
#include "storage/renewal_facts.h"

#include <mbedtls/asn1.h>
#include <mbedtls/error.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509.h>
#include <mbedtls/x509_crt.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "storage/files.h"
#include "shared/json.h"
#include "mbedtls_owner.h"
#include "quivarel-acme.h"
#include "shared/utc_time.h"

namespace qvacme {
namespace {

using Certs = quivarel::MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

constexpr char kStateFile[] = "renewal.json";

std::string b64url(const unsigned char* data, size_t len) {
  std::string out(4 * (len + 2) / 3 + 1, '\0');
  out.resize(acme_b64url(data, len, out.data()));
  return out;
}

bool moment(const mbedtls_x509_time& t, std::time_t& out) {
  return utc_from_fields(t.year, t.mon, t.day, t.hour, t.min, t.sec, out);
}

// Reading the state file: a moment member, absent or a valid time.
bool read_moment(const JsonValue& object, const char* key, std::time_t& out) {
  const JsonValue* v = object.find(key);
  if (!v || v->is(JsonValue::Type::kNull)) return true;
  return v->is(JsonValue::Type::kString) && parse_utc(v->text, out);
}

// A moment that must be there: the epoch is a moment like any other.
bool read_required_moment(const JsonValue& object, const char* key, std::time_t& out) {
  const JsonValue* v = object.find(key);
  return v && v->is(JsonValue::Type::kString) && parse_utc(v->text, out);
}

bool read_event(const JsonValue& object, const char* key, std::optional<RenewalState::Event>& out) {
  const JsonValue* v = object.find(key);
  if (!v || v->is(JsonValue::Type::kNull)) return true;
  if (!v->is(JsonValue::Type::kObject)) return false;
  RenewalState::Event e;
  if (!read_moment(*v, "at", e.at)) return false;
  e.outcome = v->string_or("outcome");
  e.detail = v->string_or("detail");
  out = e;
  return true;
}

// 0 stands for "never" among the moments of runs, so it is left out.
void write_moment(JsonWriter& w, const char* key, std::time_t t) {
  if (t) w.key(key).string(utc_seconds(t));
}

// A count member: absent, or a whole number from 0 on.
bool read_count(const JsonValue& object, const char* key, int& out) {
  const JsonValue* v = object.find(key);
  if (!v || v->is(JsonValue::Type::kNull)) return true;
  if (!v->is(JsonValue::Type::kNumber) || v->text.empty() || v->text.find_first_not_of("0123456789") != std::string::npos ||
      v->text.size() > 6)
    return false;
  out = std::atoi(v->text.c_str());
  return true;
}

void write_event(JsonWriter& w, const char* key, const std::optional<RenewalState::Event>& e) {
  if (!e) return;
  w.key(key).begin_object();
  write_moment(w, "at", e->at);
  w.key("outcome").string(e->outcome).key("detail").string(e->detail).end_object();
}

constexpr std::time_t kShortLifetime = 10 * 86400;

// notAfter is the last second of validity, hence the one added.
std::time_t lifetime_of(const CertificateFacts& c) { return std::max<std::time_t>(c.not_after + 1 - c.not_before, 0); }

Decision due_or_not(std::time_t at, std::time_t now, const std::string& basis) {
  Decision d;
  d.at = at;
  d.due = now >= at;
  d.when = std::string(d.due ? "due since " : "not due until ") + utc_minutes(at);
  d.basis = basis;
  return d;
}

}  // namespace

std::string first_certificate_pem(const std::string& chain_pem) {
  static const char kEnd[] = "-----END CERTIFICATE-----";
  const size_t end = chain_pem.find(kEnd);
  return end == std::string::npos ? "" : chain_pem.substr(0, end + sizeof kEnd - 1) + "\n";
}

std::optional<CertificateFacts> read_certificate_facts(const std::string& chain_pem, std::string& why) {
  CertificateFacts f;
  f.leaf_pem = first_certificate_pem(chain_pem);
  Certs certs;
  mbedtls_x509_crt* crt = certs.get();
  const int rc = f.leaf_pem.empty() ? MBEDTLS_ERR_X509_INVALID_FORMAT
                                    : mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char*>(f.leaf_pem.c_str()),
                                                             f.leaf_pem.size() + 1);
  if (rc != 0) {
    char text[128];
    mbedtls_strerror(rc, text, sizeof text);
    why = "not a readable certificate: " + std::string(text);
    return std::nullopt;
  }
  // A raw subjectAltName entry keeps its context tag; [2] is a dNSName.
  for (const mbedtls_x509_sequence* s = &crt->subject_alt_names; s && s->buf.p; s = s->next)
    if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME))
      f.names.emplace_back(reinterpret_cast<const char*>(s->buf.p), s->buf.len);
  char issuer[1024];
  f.issuer = mbedtls_x509_dn_gets(issuer, sizeof issuer, &crt->issuer) >= 0 ? issuer : "";
  if (!moment(crt->valid_from, f.not_before) || !moment(crt->valid_to, f.not_after)) {
    why = "the certificate's validity dates are not readable";  // beyond the year 9999
    return std::nullopt;
  }
  const mbedtls_x509_buf& akid = crt->authority_key_id.keyIdentifier;
  // The serial as DER has it, a leading zero byte included.
  if (akid.p && akid.len && crt->serial.p && crt->serial.len)
    f.identifier = b64url(akid.p, akid.len) + "." + b64url(crt->serial.p, crt->serial.len);
  static const char kHex[] = "0123456789ABCDEF";
  size_t first = 0;
  while (first + 1 < crt->serial.len && crt->serial.p[first] == 0) ++first;
  for (size_t i = first; i < crt->serial.len; ++i) {
    f.serial += kHex[crt->serial.p[i] >> 4];
    f.serial += kHex[crt->serial.p[i] & 0x0F];
  }
  return f;
}

std::optional<RenewalState> read_renewal_state(const std::string& dir, std::string& why, bool* refused) {
  const std::string path = dir + "/" + kStateFile;
  RenewalState s;
  if (refused) *refused = false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return s;
  // A pending deploy hook runs as we do: only a file of our own counts.
  const auto text = read_trusted(path, why);
  if (!text) {
    if (refused) *refused = true;
    return std::nullopt;
  }
  if (!renewal_state_from_text(*text, s)) {
    why = path + ": not a renewal record qvacme can read";
    return std::nullopt;
  }
  bound_to_clock(s, wall_now());
  return s;
}

bool renewal_state_from_text(const std::string& text, RenewalState& s) {
  JsonValue doc;
  bool ok = parse_json(text, doc) && doc.is(JsonValue::Type::kObject);
  if (ok) {
    s.certificate = doc.string_or("certificate");
    if (const JsonValue* w = doc.find("window"); w && w->is(JsonValue::Type::kObject)) {
      RenewalWindow window;
      ok = read_required_moment(*w, "start", window.start) && read_required_moment(*w, "end", window.end);
      window.explanation_url = w->string_or("explanation_url");
      s.window = window;
    }
    ok = ok && read_moment(doc, "renew_at", s.renew_at) && read_moment(doc, "asked_at", s.asked_at) &&
         read_moment(doc, "ask_again_at", s.ask_again_at) && read_event(doc, "last_check", s.last_check) &&
         read_event(doc, "last_renewal", s.last_renewal) && read_moment(doc, "last_success_at", s.last_success_at);
    const JsonValue* pending = doc.find("deploy_pending");
    s.deploy_pending = pending && pending->text == "true";
    if (const JsonValue* r = doc.find("revoked"); ok && r && !r->is(JsonValue::Type::kNull)) {
      RenewalState::Revocation revoked;
      revoked.certificate = r->string_or("certificate");
      revoked.reason = r->string_or("reason");
      ok = r->is(JsonValue::Type::kObject) && !revoked.certificate.empty() && !revoked.reason.empty() &&
           read_moment(*r, "at", revoked.at);
      s.revoked = revoked;
    }
    ok = ok && read_count(doc, "consecutive_failures", s.consecutive_failures) &&
         read_count(doc, "authorization_failures", s.authorization_failures) &&
         read_moment(doc, "next_attempt_at", s.next_attempt_at);
    const JsonValue* paused = doc.find("paused");
    s.paused = paused && paused->text == "true";
    s.last_problem = doc.string_or("last_problem");
    s.failed_settings = doc.string_or("failed_settings");
    s.other_account_certificate = doc.string_or("other_account_certificate");
    s.pair_proof = doc.string_or("pair_proof");
  }
  return ok;
}

std::string renewal_state_json(const RenewalState& s, bool pretty) {
  JsonWriter w(pretty);
  w.begin_object().key("certificate").string(s.certificate);
  if (s.window) {
    // Written even at the epoch, where an authority may well start one.
    w.key("window").begin_object();
    w.key("start").string(utc_seconds(s.window->start));
    w.key("end").string(utc_seconds(s.window->end));
    if (!s.window->explanation_url.empty()) w.key("explanation_url").string(s.window->explanation_url);
    w.end_object();
    w.key("renew_at").string(utc_seconds(s.renew_at));
  }
  write_moment(w, "asked_at", s.asked_at);
  write_moment(w, "ask_again_at", s.ask_again_at);
  write_event(w, "last_check", s.last_check);
  write_event(w, "last_renewal", s.last_renewal);
  write_moment(w, "last_success_at", s.last_success_at);
  w.key("deploy_pending").boolean(s.deploy_pending);
  if (s.revoked) {
    w.key("revoked").begin_object().key("certificate").string(s.revoked->certificate);
    w.key("reason").string(s.revoked->reason);
    write_moment(w, "at", s.revoked->at);
    w.end_object();
  }
  if (!s.other_account_certificate.empty())
    w.key("other_account_certificate").string(s.other_account_certificate);
  if (!s.pair_proof.empty()) w.key("pair_proof").string(s.pair_proof);
  if (s.consecutive_failures || s.paused) {
    w.key("consecutive_failures").number(s.consecutive_failures);
    write_moment(w, "next_attempt_at", s.next_attempt_at);
    w.key("authorization_failures").number(s.authorization_failures);
    w.key("paused").boolean(s.paused);
    w.key("last_problem").string(s.last_problem);
    w.key("failed_settings").string(s.failed_settings);
  }
  return w.end_object().text() + (pretty ? "\n" : "");
}

std::string write_renewal_state(const std::string& dir, const RenewalState& state) {
  return replace_file(dir + "/" + kStateFile, renewal_state_json(state, true));
}

std::string keep_deploy_pending(const std::string& dir, bool pending) {
  std::string why;
  const std::optional<RenewalState> kept = read_renewal_state(dir, why);
  if (kept && kept->deploy_pending == pending) return "";
  // A record that cannot be read is replaced: the flag matters more.
  RenewalState state = kept.value_or(RenewalState{});
  state.deploy_pending = pending;
  return write_renewal_state(dir, state);
}

const RenewalState::Revocation* revocation_of(const RenewalState& state, const CertificateFacts& certificate) {
  if (!state.revoked || certificate.identifier.empty() || state.revoked->certificate != certificate.identifier)
    return nullptr;
  return &*state.revoked;
}

bool key_compromised(const RenewalState& state, const CertificateFacts& certificate) {
  const RenewalState::Revocation* r = revocation_of(state, certificate);
  return r && r->reason == "keyCompromise";
}

std::string record_issued(const std::string& dir, std::time_t at) {
  std::string why;
  std::optional<RenewalState> kept = read_renewal_state(dir, why);
  // A record that cannot be read is left for renew to report.
  if (!kept) return "";
  kept->last_success_at = at;
  record_success(*kept);
  return write_renewal_state(dir, *kept);
}

void bound_to_clock(RenewalState& s, std::time_t now) {
  s.next_attempt_at = std::min<std::time_t>(
      s.next_attempt_at, now + std::max(kMaxRetryFloor, kBackoffSteps[std::size(kBackoffSteps) - 1] * 11 / 10));
  if (s.asked_at > now) {
    s.asked_at = s.ask_again_at = now;
  } else if (s.asked_at) {
    s.ask_again_at = std::clamp(s.ask_again_at, s.asked_at + kMinRetryAfter, s.asked_at + kMaxRetryAfter);
  } else {
    s.ask_again_at = std::min(s.ask_again_at, now + kMaxRetryAfter);
  }
}

std::time_t lifetime_due_at(const CertificateFacts& c, std::string& basis) {
  const std::time_t lifetime = lifetime_of(c);
  const bool short_lived = lifetime < kShortLifetime;
  basis = short_lived ? "half of the lifetime left" : "a third of the lifetime left";
  return c.not_after + 1 - lifetime / (short_lived ? 2 : 3);
}

std::time_t next_renewal_at(const CertificateFacts& certificate, const RenewalState& state, std::string& basis,
                            std::vector<std::string>& warnings) {
  if (state.window && state.certificate == certificate.identifier)
    return window_due_at(certificate, state, basis, warnings);
  return lifetime_due_at(certificate, basis);
}

std::time_t window_due_at(const CertificateFacts& c, const RenewalState& state, std::string& basis,
                          std::vector<std::string>& warnings) {
  const std::time_t drawn = state.renew_at;
  std::time_t latest;
  if (state.window && state.window->end > c.not_after) {
    // A window the certificate does not live to see says nothing to rely
    // on: the lifetime rule is the latest moment.
    warnings.push_back("the authority's renewal window, " + utc_minutes(state.window->start) + " to " +
                       utc_minutes(state.window->end) + ", ends after the certificate expires at " +
                       utc_minutes(c.not_after) + "; renewing by the lifetime rule at the latest");
    latest = lifetime_due_at(c, basis);
  } else {
    // Authorities centre their windows on the moment a third is left, so
    // the lifetime rule as the bound would cut them in half; half its
    // margin still leaves time to retry renewals that fail.
    const std::time_t lifetime = lifetime_of(c);
    const bool short_lived = lifetime < kShortLifetime;
    basis = short_lived ? "a quarter of the lifetime left" : "a sixth of the lifetime left";
    latest = c.not_after + 1 - lifetime / (short_lived ? 4 : 6);
  }
  if (drawn > latest) return latest;
  basis = "renewal window from the authority";
  return drawn;
}

Decision decide(const CertificateFacts& c, const DueRules& rules, std::time_t now, RenewalState& state,
                RenewalInfoSource& source, const std::function<double()>& random01) {
  if (state.certificate != c.identifier) {
    // What was asked about another certificate says nothing about this one.
    state.certificate = c.identifier;
    state.window.reset();
    state.renew_at = state.asked_at = state.ask_again_at = 0;
  }
  if (rules.force) {
    Decision d;
    d.due = true;
    d.when = "forced with --force";
    return d;
  }
  if (c.not_after <= now) {
    Decision d;
    d.due = true;
    d.at = c.not_after;
    d.when = "expired at " + utc_minutes(c.not_after);
    return d;
  }
  if (rules.days) return due_or_not(c.not_after - *rules.days * 86400L, now, "--days " + std::to_string(*rules.days));

  std::vector<std::string> warnings;
  bool from_authority = state.window && now < state.ask_again_at;
  if (!from_authority && !c.identifier.empty()) {
    const RenewalAnswer a = source.ask(c);
    if (a.kind == RenewalAnswer::Kind::kWindow) {
      const bool same = state.window && state.window->start == a.window.start && state.window->end == a.window.end;
      if (!same) {
        const std::time_t span = std::max<std::time_t>(a.window.end - a.window.start, 0);
        const double r = std::clamp(random01(), 0.0, 1.0);
        state.renew_at = a.window.start + std::min<std::time_t>(static_cast<std::time_t>(std::floor(r * span)),
                                                               span ? span - 1 : 0);
      }
      state.window = a.window;
      state.asked_at = now;
      const long wait = a.retry_after < 0 ? kDefaultRetryAfter : std::clamp(a.retry_after, kMinRetryAfter, kMaxRetryAfter);
      state.ask_again_at = now + wait;
      from_authority = true;
    } else if (a.kind == RenewalAnswer::Kind::kNotOffered) {
      state.window.reset();
      state.renew_at = state.asked_at = state.ask_again_at = 0;
    } else {
      warnings.push_back("no renewal information from the authority: " + a.why);
      // An older answer about this certificate still beats none.
      from_authority = state.window.has_value();
      if (from_authority) warnings.push_back("using the renewal window asked for at " + utc_minutes(state.asked_at));
    }
  }
  std::string basis;
  const std::time_t at = from_authority ? window_due_at(c, state, basis, warnings) : lifetime_due_at(c, basis);
  Decision d = due_or_not(at, now, basis);
  d.warnings = std::move(warnings);
  return d;
}

long backoff_delay(int failures) {
  const int last = static_cast<int>(std::size(kBackoffSteps)) - 1;
  return kBackoffSteps[std::clamp(failures - 1, 0, last)];
}

void record_failure(RenewalState& state, const RenewalFailure& f, double random01) {
  if (state.failed_settings != f.settings) {
    // Failures under other settings say nothing about these.
    state.consecutive_failures = state.authorization_failures = 0;
    state.paused = false;
  }
  state.failed_settings = f.settings;
  state.consecutive_failures = std::min(state.consecutive_failures + 1, 999999);
  // Only failed authorizations count towards the pause; a failure of
  // another kind in between neither adds to them nor clears them.
  if (f.authorization) state.authorization_failures = std::min(state.authorization_failures + 1, 999999);
  state.paused = state.authorization_failures >= kPauseAfter;
  state.last_problem = f.problem;
  const long delay = backoff_delay(state.consecutive_failures);
  const double r = std::clamp(random01, 0.0, 1.0);
  std::time_t next = f.at + delay + static_cast<std::time_t>(std::floor(r * (delay / 10)));
  if (f.retry_after > 0) next = std::max<std::time_t>(next, f.at + std::min(f.retry_after, kMaxRetryFloor));
  state.next_attempt_at = next;
}

void record_success(RenewalState& state) {
  state.consecutive_failures = state.authorization_failures = 0;
  state.next_attempt_at = 0;
  state.paused = false;
  state.last_problem.clear();
  state.failed_settings.clear();
}

std::optional<Decision> held_back(RenewalState& state, const std::string& settings, std::time_t now) {
  if (!state.consecutive_failures && !state.paused) return std::nullopt;
  if (state.failed_settings != settings) {
    record_success(state);
    return std::nullopt;
  }
  Decision d;
  if (state.paused) {
    d.when = "paused after " + std::to_string(state.authorization_failures) +
             " runs in a row with failed authorizations (last: " + state.last_problem +
             "); renew --force or a change of its settings resumes it";
    return d;
  }
  if (now >= state.next_attempt_at) return std::nullopt;
  d.at = state.next_attempt_at;
  const int n = state.consecutive_failures;
  d.when = "next attempt after " + utc_minutes(state.next_attempt_at) + " (back-off after " + std::to_string(n) +
           (n == 1 ? " failure" : " failures in a row") + "; last: " + state.last_problem + ")";
  return d;
}

std::string settings_digest(const std::string& text) {
  unsigned char digest[32];
  mbedtls_sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace qvacme

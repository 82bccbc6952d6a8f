// SPDX-License-Identifier: Apache-2.0
// What qvacme knows about a stored certificate: what the certificate itself
// says (names, issuer, dates, its identifier for renewal information), what
// the authority said about renewing it, kept in DIR/renewal.json, and the
// rule that turns both into "due" or "not due until".
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvacme {

struct CertificateFacts {
  std::string leaf_pem;            // the first certificate of the chain
  std::vector<std::string> names;  // the DNS names of its subjectAltName, in order
  std::string issuer;              // "CN=..., O=..."
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  // base64url(authority key identifier) "." base64url(serial number), as
  // the renewal information and "replaces" name a certificate; "" when the
  // certificate has no authority key identifier.
  std::string identifier;
  // The serial number in upper-case hex, two digits a byte, as openssl x509
  // -serial prints it ("0A1B2C"): without DER's leading zero byte.
  std::string serial;
};

// The first certificate of a PEM chain, with its END line; "" when none.
std::string first_certificate_pem(const std::string& chain_pem);

// The facts of the first certificate of chain_pem, read with Mbed TLS, or
// nullopt with why.
std::optional<CertificateFacts> read_certificate_facts(const std::string& chain_pem, std::string& why);

// The window in which the authority suggests renewing a certificate.
struct RenewalWindow {
  std::time_t start = 0;
  std::time_t end = 0;
  std::string explanation_url;  // "" when the authority gave none
};

// The authority's answer about one certificate. A source that needs the
// network asks it only when called.
struct RenewalAnswer {
  enum class Kind { kWindow, kNotOffered, kFailed };
  Kind kind = Kind::kFailed;
  RenewalWindow window;
  long retry_after = -1;  // seconds until it may be asked again; -1 when not said
  std::string why;        // for kFailed
};

class RenewalInfoSource {
 public:
  virtual ~RenewalInfoSource() = default;
  virtual RenewalAnswer ask(const CertificateFacts& certificate) = 0;
};

// What renew remembers between runs, in DIR/renewal.json.
struct RenewalState {
  std::string certificate;  // identifier of the certificate the window is for
  std::optional<RenewalWindow> window;
  std::time_t renew_at = 0;      // the moment chosen within the window
  std::time_t asked_at = 0;      // when the authority was last asked
  std::time_t ask_again_at = 0;  // when its Retry-After has passed
  struct Event {
    std::time_t at = 0;
    std::string outcome;  // "renewed", "failed"; for a check also "not due", "skipped"
    std::string detail;   // the decision, or the reason of a failure
  };
  std::optional<Event> last_check;    // the latest renew run
  std::optional<Event> last_renewal;  // the latest renewal attempted
  // When the certificate was last issued or renewed successfully; 0 when
  // not known (records of an older qvacme do not keep it).
  std::time_t last_success_at = 0;
  bool deploy_pending = false;        // the deploy hook failed after the last renewal
  // The latest certificate qvacme revoke revoked: its identifier, the
  // reason by name, and when.
  struct Revocation {
    std::string certificate;
    std::string reason;
    std::time_t at = 0;
  };
  std::optional<Revocation> revoked;
  // Renewals that failed in a row, and when the next may be attempted.
  int consecutive_failures = 0;
  std::time_t next_attempt_at = 0;
  // Runs in a row whose renewal failed because the authority found an
  // authorization invalid; at kPauseAfter the certificate is paused.
  int authorization_failures = 0;
  bool paused = false;
  std::string last_problem;      // the reason of the latest failure
  std::string failed_settings;   // settings_digest of the settings that failed
  // The identifier of a certificate that another account ordered (the
  // directory's own, before qvacme account migrate): authorities refuse an
  // order of this account that names it as the one replaced.
  std::string other_account_certificate;
  // pair_proof of certificate.pem and private.key as they were when the
  // key was last proved to be the certificate's.
  std::string pair_proof;
};

// The revocation of certificate that state records, or nullptr when it
// was not revoked (a record of another certificate does not count).
const RenewalState::Revocation* revocation_of(const RenewalState& state, const CertificateFacts& certificate);

// True when certificate was revoked for keyCompromise: its key, the one of
// the stored private.key, must never be certified again.
bool key_compromised(const RenewalState& state, const CertificateFacts& certificate);

// The state kept in dir, or an empty one when there is none; nullopt with
// why when the file is there but unreadable. refused, when given, tells a
// file that could not be read or is not one to trust (read_trusted) from
// one whose text is not a record. What was kept is bounded by the clock as
// bound_to_clock does. Records of an older qvacme, without the failure
// members, read as having none.
std::optional<RenewalState> read_renewal_state(const std::string& dir, std::string& why, bool* refused = nullptr);
// The record in text (a renewal.json) into state, not yet bounded to the
// clock; false when text is not a record.
bool renewal_state_from_text(const std::string& text, RenewalState& state);
// Replaces dir/renewal.json whole. "" or the reason.
std::string write_renewal_state(const std::string& dir, const RenewalState& state);
std::string renewal_state_json(const RenewalState& state, bool pretty);

// The deploy hook's outcome after issue stored a certificate, kept in
// dir/renewal.json as after a renewal, so renew runs a failed one again.
// "" or the reason it could not be kept.
std::string keep_deploy_pending(const std::string& dir, bool pending);

// After qvacme issue stored a certificate at the moment at: kept as the
// last success, and the failures of earlier renewals are forgotten. "" or
// the reason it could not be kept.
std::string record_issued(const std::string& dir, std::time_t at);

struct DueRules {
  std::optional<int> days;  // due when fewer days are left
  bool force = false;
};

struct Decision {
  bool due = false;
  std::time_t at = 0;  // due since, or not due until; 0 when no moment applies
  std::string when;    // "due since 2027-01-31T10:12Z", "not due until ...", "forced with --force"
  std::string basis;   // "renewal window from the authority", "--days 30", or ""
  std::vector<std::string> warnings;  // the authority could not say, ...

  // "not due until 2027-01-31T10:12Z (renewal window from the authority)"
  std::string text() const { return basis.empty() ? when : when + " (" + basis + ")"; }
  // "due since 2027-01-31T10:12Z, renewal window from the authority"
  std::string brief() const { return basis.empty() ? when : when + ", " + basis; }
};

// Bounds on the authority's Retry-After, and what is assumed without one.
constexpr long kMinRetryAfter = 60;
constexpr long kMaxRetryAfter = 24 * 3600;
constexpr long kDefaultRetryAfter = 6 * 3600;

// A record written while the clock was ahead must not silence the authority:
// one asked after now is asked again now, and a Retry-After kept is bounded
// to kMinRetryAfter .. kMaxRetryAfter after the asking; a next attempt
// kept is no later than the longest back-off or Retry-After from now.
void bound_to_clock(RenewalState& state, std::time_t now);

// Decides whether certificate is due at now. --force and --days come first;
// an expired certificate is always due. Then the authority's window: the
// one in state when it is for this certificate and its Retry-After has not
// passed, else a fresh answer from source (state updated; a moment within a
// new window drawn with random01, a number in [0, 1)), bounded as
// window_due_at says. Without a window, due when less than a third of the
// lifetime is left, half for lifetimes under ten days.
Decision decide(const CertificateFacts& certificate, const DueRules& rules, std::time_t now, RenewalState& state,
                RenewalInfoSource& source, const std::function<double()>& random01);

// The moment and basis of the lifetime rule.
std::time_t lifetime_due_at(const CertificateFacts& certificate, std::string& basis);

// The moment and basis by the authority's window kept in state: the moment
// drawn in it, but no later than when a sixth of the lifetime is left (a
// quarter under ten days), and no later than the lifetime rule when the
// window ends after the certificate expires, with a warning; no window can
// let a certificate lapse.
std::time_t window_due_at(const CertificateFacts& certificate, const RenewalState& state, std::string& basis,
                          std::vector<std::string>& warnings);

// When renew will renew certificate, as far as is known without asking the
// authority: by the window kept in state when it is for this certificate
// (window_due_at), else by the lifetime rule.
std::time_t next_renewal_at(const CertificateFacts& certificate, const RenewalState& state, std::string& basis,
                            std::vector<std::string>& warnings);

// Back-off after failed renewals: the next attempt no sooner than 1
// minute after the first failure, 10 minutes after the second, 100 after
// the third, then a day, each plus up to a tenth more at random, and never
// before the authority's Retry-After (kept up to kMaxRetryFloor).
constexpr long kBackoffSteps[] = {60, 600, 6000, 86400};
constexpr long kMaxRetryFloor = 7 * 86400;
// Runs in a row with failed authorizations before the certificate pauses.
constexpr int kPauseAfter = 5;

// The wait after the n-th failure in a row (n >= 1), before jitter.
long backoff_delay(int failures);

struct RenewalFailure {
  std::time_t at = 0;
  std::string problem;
  bool authorization = false;  // the authority found an authorization invalid
  long retry_after = -1;       // the authority's Retry-After in seconds; -1 when not said
  std::string settings;        // settings_digest of the settings used
};

// Counts a failure in state: the next attempt moment (jitter drawn with
// random01, a number in [0, 1)), the problem, and the pause at
// kPauseAfter runs in a row with failed authorizations.
void record_failure(RenewalState& state, const RenewalFailure& failure, double random01);

// A renewal that succeeded ends the back-off and any pause.
void record_success(RenewalState& state);

// Whether a certificate that is due is held back at now by failures kept
// in state: a decision not to renew ("paused ..." or "next attempt after
// ..."), or nullopt when it may be attempted. Failures under other settings
// than settings (a settings_digest) are forgotten in state first: a changed
// setting is a new start.
std::optional<Decision> held_back(RenewalState& state, const std::string& settings, std::time_t now);

// A short digest of a settings text (settings_json), to tell a change.
std::string settings_digest(const std::string& settings_text);

}  // namespace qvacme

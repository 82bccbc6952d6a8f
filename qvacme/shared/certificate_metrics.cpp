// SPDX-License-Identifier: Apache-2.0
#include "shared/certificate_metrics.h"

#include <utility>

#include "shared/text.h"
#include "shared/prometheus.h"

namespace qvacme {
namespace {

using Value = std::optional<long long>;

template <typename T>
Value value_of(const std::optional<T>& v) {
  return v ? Value(static_cast<long long>(*v)) : std::nullopt;
}

struct Family {
  const char* name;
  const char* help;
  Value (*value)(const CertificateMetrics&);
};

// Moments are Unix times in seconds; flags are 0 or 1.
// How much of the exposition text is gathered before it is handed on.
constexpr size_t kPieceBytes = 64 * 1024;

constexpr Family kFamilies[] = {
    {"qvacme_certificate_readable",
     "1 when the storage directory's certificate, settings and renewal record could all be read, else 0",
     [](const CertificateMetrics& c) -> Value { return c.readable ? 1 : 0; }},
    {"qvacme_certificate_expiry_timestamp_seconds", "The certificate's notAfter, its last second of validity",
     [](const CertificateMetrics& c) { return value_of(c.expiry); }},
    {"qvacme_renewal_window_start_timestamp_seconds",
     "Start of the renewal window the authority suggests for the certificate",
     [](const CertificateMetrics& c) { return value_of(c.window_start); }},
    {"qvacme_renewal_window_end_timestamp_seconds", "End of the renewal window the authority suggests for the certificate",
     [](const CertificateMetrics& c) { return value_of(c.window_end); }},
    {"qvacme_renewal_due_timestamp_seconds",
     "When qvacme renew renews the certificate: a moment in the authority's window, else by its lifetime",
     [](const CertificateMetrics& c) { return value_of(c.renew_at); }},
    {"qvacme_renewal_last_success_timestamp_seconds", "When a certificate was last issued or renewed successfully",
     [](const CertificateMetrics& c) { return value_of(c.last_success); }},
    {"qvacme_renewal_consecutive_failures", "Renewals that failed in a row under the current settings; 0 after a success",
     [](const CertificateMetrics& c) { return value_of(c.consecutive_failures); }},
    {"qvacme_renewal_next_attempt_timestamp_seconds",
     "The earliest next renewal attempt while renewals back off after failures",
     [](const CertificateMetrics& c) { return value_of(c.next_attempt); }},
    {"qvacme_renewal_paused",
     "1 while renewals are paused after failed authorizations, until renew --force or a change of settings",
     [](const CertificateMetrics& c) { return value_of(c.paused); }},
    {"qvacme_deploy_pending", "1 when the deploy hook failed after the certificate was stored; renew runs it again",
     [](const CertificateMetrics& c) { return value_of(c.deploy_pending); }},
};

}  // namespace

std::string label_name(const std::vector<std::string>& names) {
  const auto key = [](const std::string& name) {
    const bool wildcard = name.rfind("*.", 0) == 0;
    return std::make_pair(wildcard ? name.substr(2) : name, wildcard);
  };
  std::string first;
  for (const std::string& n : names) {
    std::string lower = lower_case(n);
    if (first.empty() || key(lower) < key(first)) first = std::move(lower);
  }
  return first;
}

std::string authority_of(const std::string& directory_url) {
  const std::string lower = lower_case(directory_url);
  const size_t start = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  if (start == 0) return "";
  std::string authority = lower.substr(start, lower.find_first_of("/?#", start) - start);
  // Whatever stands before an @ is user information, maybe a password.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return authority;
}

void write_certificate_metrics(const std::vector<CertificateMetrics>& certificates, std::time_t scanned_at,
                               const std::function<void(const std::string&)>& out) {
  PrometheusWriter w;
  for (const Family& f : kFamilies) {
    w.family(f.name, "gauge", f.help);
    for (const CertificateMetrics& c : certificates) {
      if (const Value v = f.value(c))
        w.sample({{"storage", c.storage}, {"name", c.name}, {"authority", c.authority}, {"profile", c.profile}}, *v);
      // A family of a large root is megabytes: handed on in pieces.
      if (w.text().size() >= kPieceBytes) out(w.take());
    }
    out(w.take());
  }
  w.family("qvacme_scan_timestamp_seconds", "gauge", "When qvacme read the storage directories");
  w.sample({}, scanned_at);
  out(w.take());
}

std::string certificate_metrics_text(const std::vector<CertificateMetrics>& certificates, std::time_t scanned_at) {
  std::string text;
  write_certificate_metrics(certificates, scanned_at, [&text](const std::string& part) { text += part; });
  return text;
}

}  // namespace qvacme

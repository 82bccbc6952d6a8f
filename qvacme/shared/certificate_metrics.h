// SPDX-License-Identifier: Apache-2.0
// The metrics of the certificates in storage directories, as qvacme show
// --format prometheus prints them and qvacme renew --metrics-file keeps
// them for a textfile collector: one family per fact, each sample labelled
// with the storage directory, the first name, the authority and the
// profile.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvacme {

// What is known of one storage directory; what is not known has no sample.
struct CertificateMetrics {
  std::string storage;    // the directory, absolute
  std::string name;       // label_name of its names; "" when neither settings nor certificate could be read
  std::string authority;  // authority_of its directory URL; "" without settings
  std::string profile;    // "" when none
  bool readable = false;  // its certificate, settings and renewal record were all read
  std::optional<std::time_t> expiry;  // the certificate's notAfter
  std::optional<std::time_t> window_start, window_end;  // the authority's window for this certificate
  std::optional<std::time_t> renew_at;      // when renew renews it
  std::optional<std::time_t> last_success;  // when it was last issued or renewed
  std::optional<int> consecutive_failures;
  std::optional<std::time_t> next_attempt;  // while backing off after failures
  std::optional<bool> paused;
  std::optional<bool> deploy_pending;
};

// The name that labels a certificate's samples: the first of its names in
// lower case and byte order, a wildcard "*.x" sorted as x and after it, so
// that the series stay the same when the names are given again in another
// order; "" for none.
std::string label_name(const std::vector<std::string>& names);

// The host (and port, when the URL names one) of a directory URL, in lower
// case, without user information: "acme-v02.api.letsencrypt.org",
// "127.0.0.1:14000"; "" for a text that is not an http(s) URL.
std::string authority_of(const std::string& directory_url);

// The exposition text: every family with its HELP and TYPE lines, the
// samples of certificates in the order given, and qvacme_scan_timestamp_seconds
// at scanned_at.
std::string certificate_metrics_text(const std::vector<CertificateMetrics>& certificates, std::time_t scanned_at);
// The same text, given to out in pieces of at most some tens of KiB, so
// that the whole of it is never held at once.
void write_certificate_metrics(const std::vector<CertificateMetrics>& certificates, std::time_t scanned_at,
                               const std::function<void(const std::string&)>& out);

}  // namespace qvacme

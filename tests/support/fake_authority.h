// SPDX-License-Identifier: Apache-2.0
// A scripted fake ACME authority over the local HTTPS test server. By
// default it runs a small, well-behaved issuance (directory, nonces, account,
// order, authorizations with a dns-01 challenge, finalize, certificate: a
// real chain for the submitted signing request, see test_certs.h);
// tests override any route to produce the error answers a real server will
// not give on demand, and read back every request with its decoded JWS.
#ifndef QVTEST_SUPPORT_FAKE_AUTHORITY_H_
#define QVTEST_SUPPORT_FAKE_AUTHORITY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/jws_check.h"
#include "support/tls_test_server.h"

namespace qvtest {

struct AcmeRequest {
  std::string method;
  std::string path;  // without scheme and host, e.g. "/authz/0"
  std::string raw;   // the whole request as received
  std::string body;
  DecodedJws jws;  // for POSTs
};

struct AcmeReply {
  AcmeReply(int status_ = 200, std::string body_ = "", std::string headers_ = "",
            bool with_nonce_ = true)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)),
        with_nonce(with_nonce_) {}
  int status;
  std::string body;
  std::string headers;  // extra whole lines, each ending in CR LF
  bool with_nonce;      // add a fresh Replay-Nonce
};

class FakeAuthority {
 public:
  using Route = std::function<std::optional<AcmeReply>(const AcmeRequest &)>;

  FakeAuthority() : FakeAuthority(TlsTestServer::Options{}) {}
  // options.requests_per_connection > 1 (or 0) keeps connections open.
  explicit FakeAuthority(const TlsTestServer::Options &options);
  ~FakeAuthority();

  bool ok() const { return server_.ok(); }
  std::string base_url() const { return server_.base_url(); }
  std::string directory_url() const { return base_url() + "/dir"; }
  // PEM file of the CA that signed the server's certificate.
  const std::string &ca_file() const { return ca_file_; }
  // A configuration for acme_init with this authority and storage_dir.
  std::string config(const std::string &storage_dir, const std::string &extra = "") const;

  // Replaces the answer for requests whose path begins with prefix; a route
  // returning nullopt falls back to the default behaviour.
  void on(const std::string &prefix, Route route);
  // Status of authorization i in fetches before its challenge is answered.
  void set_authz_status(int i, const std::string &status);
  // How the validation of an answered authorization stands when it is
  // fetched, directly or through the order: "pending" while it runs, then
  // "valid" or "invalid" (its dns-01 challenge then carries an error).
  // Without one, an answered authorization is valid at once. Called with
  // the fake's lock held: it must not call the fake.
  using Validation = std::function<std::string(int authz)>;
  void set_validation(Validation validation);

  // Offers dns-persist-01 besides dns-01 in every authorization (at the
  // same /chal/ URL), with issuer "ca.test" under member (the first draft's
  // "issuer-domain-names" or the later "issuerDomainNames"), meta members
  // added to the directory's "meta" (e.g. "\"accountHashPrefix\":..."), and
  // a failed validation leaving a problem of error_type on both challenges.
  struct PersistOffer {
    std::string member = "issuerDomainNames";
    std::string meta;
    std::string error_type = "urn:ietf:params:acme:error:unauthorized";
  };
  void offer_persist(PersistOffer offer);

  std::vector<AcmeRequest> requests() const;
  std::vector<AcmeRequest> requests_to(const std::string &prefix) const;
  void clear_requests();
  // The JWK the account registered with ("" before newAccount).
  std::string account_jwk() const;
  // The chain issued for the latest signing request ("" before finalize).
  std::string issued_chain() const;
  // A fresh nonce text as the fake hands them out.
  std::string next_nonce();
  // A default answer for req, ignoring the overrides.
  AcmeReply default_reply(const AcmeRequest &req);

  TlsTestServer &server() { return server_; }

 private:
  std::string handle(const std::string &raw);
  // Authorization i's status now; the lock is held.
  std::string authz_status(int i);

  mutable std::mutex mutex_;
  TlsTestServer server_;
  std::string ca_file_;
  std::vector<std::pair<std::string, Route>> routes_;
  std::vector<AcmeRequest> requests_;
  std::map<int, std::string> authz_status_;
  std::vector<std::string> identifiers_;  // of the latest order
  std::map<int, bool> answered_;
  Validation validation_;
  std::optional<PersistOffer> persist_;
  bool finalized_ = false;
  std::string chain_;  // leaf for the latest signing request, then the issuer
  std::string account_jwk_;
  int nonce_counter_ = 0;
};

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_FAKE_AUTHORITY_H_

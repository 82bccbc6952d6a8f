// SPDX-License-Identifier: Apache-2.0
#include "support/fake_authority.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/json_tokenizer.h"
#include "support/test_certs.h"

namespace qvtest {
namespace {

AcmeRequest parse_request(const std::string &raw) {
  AcmeRequest r;
  r.raw = raw;
  size_t sp1 = raw.find(' ');
  size_t sp2 = raw.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return r;
  r.method = raw.substr(0, sp1);
  r.path = raw.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end != std::string::npos) r.body = raw.substr(head_end + 4);
  if (r.method == "POST") r.jws = decode_jws(r.body);
  return r;
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

int index_after(const std::string &path, const std::string &prefix) {
  return std::atoi(path.c_str() + prefix.size());
}

}  // namespace

FakeAuthority::FakeAuthority(const TlsTestServer::Options &options)
    : server_([this](const std::string &raw) { return handle(raw); }, options) {
  char path[] = "/tmp/qvtest-fake-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    close(fd);
    std::ofstream(path) << server_.ca_pem();
    ca_file_ = path;
  }
}

FakeAuthority::~FakeAuthority() {
  if (!ca_file_.empty()) unlink(ca_file_.c_str());
}

std::string FakeAuthority::config(const std::string &storage_dir, const std::string &extra) const {
  return "{\"directory_url\":\"" + directory_url() + "\",\"storage_dir\":\"" + storage_dir +
         "\",\"ca_file\":\"" + ca_file_ + "\"" + extra + "}";
}

void FakeAuthority::on(const std::string &prefix, Route route) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.emplace_back(prefix, std::move(route));
}

void FakeAuthority::set_authz_status(int i, const std::string &status) {
  std::lock_guard<std::mutex> lock(mutex_);
  authz_status_[i] = status;
}

void FakeAuthority::offer_persist(PersistOffer offer) {
  std::lock_guard<std::mutex> lock(mutex_);
  persist_ = std::move(offer);
}

void FakeAuthority::set_validation(Validation validation) {
  std::lock_guard<std::mutex> lock(mutex_);
  validation_ = std::move(validation);
}

std::string FakeAuthority::authz_status(int i) {
  if (answered_[i]) return validation_ ? validation_(i) : "valid";
  return authz_status_.count(i) ? authz_status_[i] : "pending";
}

std::vector<AcmeRequest> FakeAuthority::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<AcmeRequest> FakeAuthority::requests_to(const std::string &prefix) const {
  std::vector<AcmeRequest> out;
  for (const AcmeRequest &r : requests())
    if (starts_with(r.path, prefix)) out.push_back(r);
  return out;
}

void FakeAuthority::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::string FakeAuthority::account_jwk() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return account_jwk_;
}

std::string FakeAuthority::issued_chain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chain_;
}

std::string FakeAuthority::next_nonce() {
  std::lock_guard<std::mutex> lock(mutex_);
  return "nonce-" + std::to_string(++nonce_counter_);
}

AcmeReply FakeAuthority::default_reply(const AcmeRequest &req) {
  const std::string base = base_url();
  const std::string &p = req.path;
  std::lock_guard<std::mutex> lock(mutex_);
  if (p == "/dir")
    return {200, "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base +
                     "/acct\",\"newOrder\":\"" + base + "/order\",\"revokeCert\":\"" + base +
                     "/revoke\",\"keyChange\":\"" + base + "/key-change\",\"meta\":{" + (persist_ ? persist_->meta : "") +
                     "}}"};
  if (p == "/nonce") return {200, ""};
  if (p == "/revoke") return {200, ""};
  if (p == "/key-change") return {200, "{\"status\":\"valid\"}"};
  if (p == "/acct") {
    account_jwk_ = json_member(req.jws.header, "jwk");
    return {201, "{\"status\":\"valid\"}", "Location: " + base + "/acct/1\r\n"};
  }
  if (p == "/order") {
    identifiers_.clear();
    answered_.clear();
    finalized_ = false;
    chain_.clear();
    quivarel::JsonDoc<512> doc;
    if (doc.parse(req.jws.payload.c_str(), req.jws.payload.size()) > 0) {
      int arr = doc.find("identifiers");
      for (int e = arr < 0 ? -1 : doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
        int v = doc.find("value", e);
        identifiers_.push_back(v < 0 ? "" : std::string(doc.text(v)));
      }
    }
    std::string authzs;
    for (size_t i = 0; i < identifiers_.size(); i++)
      authzs += (i ? ",\"" : "\"") + base + "/authz/" + std::to_string(i) + "\"";
    return {201,
            "{\"status\":\"pending\",\"finalize\":\"" + base + "/finalize/1\",\"authorizations\":[" +
                authzs + "]}",
            "Location: " + base + "/order/1\r\n"};
  }
  if (starts_with(p, "/authz/")) {
    int i = index_after(p, "/authz/");
    std::string value = i < (int)identifiers_.size() ? identifiers_[i] : "unknown.test";
    bool wildcard = starts_with(value, "*.");
    if (wildcard) value = value.substr(2);
    const std::string status = authz_status(i);
    // A failed validation leaves its problem on the challenge.
    const std::string error =
        answered_[i] && status == "invalid"
            ? ",\"error\":{\"type\":\"" +
                  (persist_ ? persist_->error_type : std::string("urn:ietf:params:acme:error:unauthorized")) +
                  "\",\"detail\":\"no TXT record at _acme-challenge." + value + "\"}"
            : "";
    const std::string persist =
        persist_ ? ",{\"type\":\"dns-persist-01\",\"url\":\"" + base + "/chal/" + std::to_string(i) +
                       "\",\"status\":\"" + status + "\",\"" + persist_->member + "\":[\"ca.test\"]" + error + "}"
                 : "";
    return {200, "{\"identifier\":{\"type\":\"dns\",\"value\":\"" + value + "\"},\"status\":\"" +
                     status + "\"," + (wildcard ? "\"wildcard\":true," : "") +
                     "\"challenges\":[{\"type\":\"http-01\",\"url\":\"" + base + "/chal/http/" +
                     std::to_string(i) + "\",\"token\":\"h" + std::to_string(i) +
                     "\",\"status\":\"pending\"},{\"type\":\"dns-01\",\"url\":\"" + base +
                     "/chal/" + std::to_string(i) + "\",\"token\":\"token-" + std::to_string(i) +
                     "\",\"status\":\"" + status + "\"" + error + "}" + persist + "]}"};
  }
  if (starts_with(p, "/chal/")) {
    answered_[index_after(p, "/chal/")] = true;
    return {200, "{\"type\":\"dns-01\",\"status\":\"processing\"}"};
  }
  if (p == "/finalize/1") {
    try {
      chain_ = qvtest::issue_chain(b64url_decode(json_member(req.jws.payload, "csr")));
    } catch (const std::exception &e) {
      return {400, std::string("{\"type\":\"urn:ietf:params:acme:error:badCSR\",\"detail\":\"") +
                       e.what() + "\"}"};
    }
    finalized_ = true;
    return {200, "{\"status\":\"processing\"}"};
  }
  if (p == "/order/1") {
    if (finalized_) return {200, "{\"status\":\"valid\",\"certificate\":\"" + base + "/cert/1\"}"};
    // Before finalization the order stands as its authorizations do:
    // invalid once one is, pending while one is not valid, else ready.
    std::string status = "ready";
    for (size_t i = 0; i < identifiers_.size() && status != "invalid"; i++) {
      const std::string one = authz_status(static_cast<int>(i));
      if (one == "invalid") status = "invalid";
      else if (one != "valid") status = "pending";
    }
    return {200, "{\"status\":\"" + status + "\"}"};
  }
  if (p == "/cert/1" && !chain_.empty()) return {200, chain_};
  return {404, "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"no such route\"}"};
}

std::string FakeAuthority::handle(const std::string &raw) {
  AcmeRequest req = parse_request(raw);
  std::vector<std::pair<std::string, Route>> routes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
    routes = routes_;
  }
  std::optional<AcmeReply> reply;
  // Later overrides take precedence over earlier ones.
  for (auto it = routes.rbegin(); it != routes.rend() && !reply; ++it)
    if (starts_with(req.path, it->first)) reply = it->second(req);
  if (!reply) reply = default_reply(req);
  std::string headers = reply->headers;
  if (reply->with_nonce) headers += "Replay-Nonce: " + next_nonce() + "\r\n";
  if (req.method == "HEAD")
    return "HTTP/1.1 " + std::to_string(reply->status) + " X\r\n" + headers + "\r\n";
  return http_answer(reply->status, reply->body, headers);
}

}  // namespace qvtest

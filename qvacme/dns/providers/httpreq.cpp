// SPDX-License-Identifier: Apache-2.0
// httpreq: lego's generic HTTP contract. Each value goes as a JSON POST of
// {"fqdn": "_acme-challenge.example.org.", "value": "..."} to
// ENDPOINT/present, and the same body to ENDPOINT/cleanup; the server behind
// it keeps or drops that one value. Basic authentication when a username and
// a password are given.
//
// lego's RAW mode sends the domain, the challenge's token and the key
// authorization instead, for servers that compute the value themselves. A
// provider here is handed the name and the value only (the value is a
// digest of the key authorization, which cannot be undone), so RAW is
// refused with that reason rather than sent with made-up fields.
#include <mbedtls/base64.h>

#include <memory>
#include <set>
#include <utility>

#include "dns/providers/http.h"
#include "dns/providers/provider.h"
#include "shared/json.h"

namespace qvacme {
namespace {

// The mark the Authorization header's encoded form is redacted with.
constexpr char kBasicName[] = "HTTPREQ_USERNAME:HTTPREQ_PASSWORD";

// base64 of user:password, as Basic authentication sends it; "" when the
// encoder fails (it cannot, given room).
std::string basic_credentials(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  size_t written = 0;
  const int rc = mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written,
                                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  wipe_text(plain);
  if (rc != 0) {
    wipe_text(out);
    return "";
  }
  out.resize(written);
  return out;
}

class HttpReqProvider : public DnsProvider {
 public:
  HttpReqProvider(Secrets credentials, const ProviderLimits& limits, std::string basic)
      : endpoint_(without_final_slash(credentials.get("HTTPREQ_ENDPOINT"))), limits_(limits) {
    credentials.wipe();
    if (!basic.empty()) {
      // An error answer that repeats our headers shows the encoded pair,
      // which the plain secrets do not match: it is redacted as well.
      Secrets secrets = limits.secrets ? limits.secrets->secret_part() : Secrets();
      secrets.set(kBasicName, basic);
      limits_.secrets = std::make_shared<const Secrets>(std::move(secrets));
      auth_ = std::move(basic);
    }
  }
  ~HttpReqProvider() override { wipe_text(auth_); }

  std::string present(const std::string& name, const std::string& value) override {
    long status = 0;
    std::string why = post("/present", name, value, status);
    // A request the server refused (4xx) published nothing; one without an
    // answer, or a server error, may have.
    if (status / 100 == 4) refused_.insert({name, value});
    return why;
  }
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    return refused_.count({name, value}) == 0;
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    if (!needs_cleanup(name, value)) return "";
    long status = 0;
    return post("/cleanup", name, value, status);
  }

 private:
  // One POST; status is the answer's, 0 without one.
  std::string post(const char* path, const std::string& name, const std::string& value, long& status) {
    JsonWriter body;
    body.begin_object().key("fqdn").string(name + ".").key("value").string(value).end_object();
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint_ + path;
    request.headers = {"Content-Type: application/json"};
    if (!auth_.empty()) request.headers.push_back("Authorization: Basic " + auth_);
    request.body = body.text();
    HttpResponse response;
    std::string why;
    if (!api_request(request, limits_, response, why)) return "httpreq: " + why;
    status = response.status;
    if (response.status / 100 != 2) return "httpreq: " + http_failure(request, response);
    return "";
  }

  std::string endpoint_;
  ProviderLimits limits_;
  std::string auth_;  // base64 of user:password, or ""
  std::set<std::pair<std::string, std::string>> refused_;  // (name, value) of each present refused
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string& why) {
  const std::string mode = credentials.get("HTTPREQ_MODE");
  if (mode == "RAW") {
    why = "httpreq: HTTPREQ_MODE=RAW is not offered: it sends the key authorization, and qvacme hands a DNS "
          "provider only the name and the TXT value; leave HTTPREQ_MODE out for the default mode";
    return nullptr;
  }
  if (!mode.empty() && mode != "DEFAULT" && mode != "default") {
    why = "httpreq: HTTPREQ_MODE is \"" + mode + "\"; leave it out (the default mode) or give DEFAULT";
    return nullptr;
  }
  const std::string endpoint = credentials.get("HTTPREQ_ENDPOINT");
  if (endpoint.rfind("https://", 0) != 0 && endpoint.rfind("http://", 0) != 0) {
    why = "httpreq: HTTPREQ_ENDPOINT is not an http:// or https:// address";
    return nullptr;
  }
  const bool user = !credentials.get("HTTPREQ_USERNAME").empty();
  const bool password = !credentials.get("HTTPREQ_PASSWORD").empty();
  if (user != password) {
    why = "httpreq: give both HTTPREQ_USERNAME and HTTPREQ_PASSWORD for basic authentication, or neither";
    return nullptr;
  }
  std::string basic;
  if (user) {
    basic = basic_credentials(credentials.get("HTTPREQ_USERNAME"), credentials.get("HTTPREQ_PASSWORD"));
    if (basic.empty()) {
      why = "httpreq: cannot encode HTTPREQ_USERNAME and HTTPREQ_PASSWORD";
      return nullptr;
    }
  }
  return std::make_unique<HttpReqProvider>(std::move(credentials), limits, std::move(basic));
}

}  // namespace

const ProviderInfo& httpreq_provider() {
  static const ProviderInfo info{
      "httpreq",
      "lego's httpreq contract: POST {\"fqdn\",\"value\"} to ENDPOINT/present and ENDPOINT/cleanup (its RAW mode "
      "is not offered: it needs the key authorization, which a provider is not given)",
      {{"HTTPREQ_ENDPOINT", true, "the server's address, https://dns-api.example.org/acme"},
       {"HTTPREQ_MODE", false, "DEFAULT, or left out (RAW is refused)"},
       {"HTTPREQ_USERNAME", false, "user for basic authentication (with HTTPREQ_PASSWORD)"},
       {"HTTPREQ_PASSWORD", false, "password for basic authentication"}},
      make, load_libcurl};
  return info;
}

}  // namespace qvacme

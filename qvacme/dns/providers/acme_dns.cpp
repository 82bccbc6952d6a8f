// SPDX-License-Identifier: Apache-2.0
// acme-dns: the challenge name is a CNAME to the account's own name at an
// acme-dns server, and each value is sent there with POST /update. An
// account's name holds the two values sent last, which is what a name and
// its wildcard need; nothing else lives there, so there is nothing to
// remove afterwards, and a value is never sent twice (it would push out
// the other one).
#include "dns/providers/acme_dns.h"

#include <algorithm>
#include <memory>

#include "dns/providers/http.h"
#include "dns/providers/provider_answers.h"
#include "shared/json.h"
#include "shared/text.h"

namespace qvacme {
namespace {

// POST base/path; true for a 2xx answer. why: "acme-dns: POST
// https://.../update: HTTP 401: forbidden" (acme-dns's "error" word).
bool post(const std::string& base, const std::string& path, std::vector<std::string> headers,
          const std::string& body, const ProviderLimits& limits, JsonValue& answer, std::string& why) {
  HttpRequest request;
  request.method = "POST";
  request.url = without_final_slash(base) + path;
  request.headers = std::move(headers);
  request.headers.push_back("Content-Type: application/json");
  request.body = body;
  HttpResponse response;
  if (!api_request(request, limits, response, why)) {
    why = "acme-dns: " + why;
    return false;
  }
  const bool parsed = parse_json(response.body, answer) && answer.is(JsonValue::Type::kObject);
  if (response.status / 100 == 2 && parsed) return true;
  if (parsed && !answer.string_or("error").empty())
    why = "acme-dns: POST " + url_for_message(request.url) + ": HTTP " + std::to_string(response.status) + ": " +
          printable(answer.string_or("error"));
  else
    why = "acme-dns: " + http_failure(request, response);
  return false;
}

class AcmeDnsProvider : public DnsProvider {
 public:
  AcmeDnsProvider(Secrets credentials, const ProviderLimits& limits)
      : credentials_(std::move(credentials)), limits_(limits) {}

  std::string present(const std::string& name, const std::string& value) override {
    if (std::find(sent_.begin(), sent_.end(), value) != sent_.end()) return "";
    if (sent_.size() == 2)
      return "acme-dns: " + name + " would need a third TXT value, and an acme-dns account holds two at once: "
             "give each name (with its wildcard) a certificate of its own";
    JsonWriter body;
    body.begin_object().key("subdomain").string(credentials_.get("ACMEDNS_SUBDOMAIN")).key("txt").string(value);
    body.end_object();
    JsonValue answer;
    std::string why;
    if (!post(credentials_.get("ACMEDNS_BASE_URL"), "/update",
              {"X-Api-User: " + credentials_.get("ACMEDNS_USERNAME"),
               "X-Api-Key: " + credentials_.get("ACMEDNS_PASSWORD")},
              body.text(), limits_, answer, why))
      return why;
    sent_.push_back(value);
    return "";
  }

  // There is nothing to remove at acme-dns.
  bool needs_cleanup(const std::string&, const std::string&) const override { return false; }
  std::string cleanup(const std::string&, const std::string&) override { return ""; }

 private:
  Secrets credentials_;
  ProviderLimits limits_;
  std::vector<std::string> sent_;  // values sent in this run
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string&) {
  return std::make_unique<AcmeDnsProvider>(std::move(credentials), limits);
}

}  // namespace

bool acme_dns_register(const std::string& base_url, const std::vector<std::string>& allow_from,
                       const ProviderLimits& limits, AcmeDnsAccount& account, std::string& why) {
  std::string body;
  if (!allow_from.empty()) {
    JsonWriter w;
    w.begin_object().strings("allowfrom", allow_from).end_object();
    body = w.text();
  }
  JsonValue answer;
  if (!post(base_url, "/register", {}, body, limits, answer, why)) return false;
  if (!read_acme_dns_account(answer, account)) {
    why = "acme-dns: POST " + url_for_message(without_final_slash(base_url) + "/register") +
          ": the answer lacks username, password, subdomain or fulldomain, or one is not a plain word";
    return false;
  }
  return true;
}

bool read_acme_dns_account(JsonValue& answer, AcmeDnsAccount& account) {
  account.username = answer.string_or("username");
  account.password = answer.string_or("password");
  account.subdomain = answer.string_or("subdomain");
  account.fulldomain = answer.string_or("fulldomain");
  for (auto& member : answer.members)
    if (member.first == "password") wipe_text(member.second.text);
  for (const std::string* field : {&account.username, &account.password, &account.subdomain, &account.fulldomain}) {
    // The fields go into the credentials file one a line, unquoted.
    if (field->empty() || field->find_first_of(" \t\r\n\"'#=") != std::string::npos || !valid_utf8(*field))
      return false;
  }
  return true;
}

std::string acme_dns_credentials_text(const std::string& base_url, const AcmeDnsAccount& account) {
  return "# acme-dns account for qvacme --dns acme-dns; the challenge name needs\n"
         "# a CNAME to ACMEDNS_FULLDOMAIN.\n"
         "ACMEDNS_BASE_URL=" + without_final_slash(base_url) + "\n" +
         "ACMEDNS_USERNAME=" + account.username + "\n" +
         "ACMEDNS_PASSWORD=" + account.password + "\n" +
         "ACMEDNS_SUBDOMAIN=" + account.subdomain + "\n" +
         "ACMEDNS_FULLDOMAIN=" + account.fulldomain + "\n";
}

const ProviderInfo& acme_dns_provider() {
  static const ProviderInfo info{
      "acme-dns",
      "an acme-dns server, with an account from `qvacme acme-dns register`",
      {{"ACMEDNS_BASE_URL", true, "the server's address, https://auth.example.org"},
       {"ACMEDNS_USERNAME", true, "the account's username"},
       {"ACMEDNS_PASSWORD", true, "the account's password (its API key)"},
       {"ACMEDNS_SUBDOMAIN", true, "the account's subdomain"},
       {"ACMEDNS_FULLDOMAIN", false, "the name the challenge name's CNAME points to"}},
      make, load_libcurl};
  return info;
}

}  // namespace qvacme

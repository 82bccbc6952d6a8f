// SPDX-License-Identifier: Apache-2.0
// route53: TXT records through Amazon Route 53's REST API (2013-04-01),
// each request signed with AWS Signature Version 4. Route 53 keeps all
// TXT values of a name in one record set and replaces it whole, so a
// change reads the set, adds or removes our value alone and writes the set
// back (UPSERT, or DELETE of the exact set when ours was its last value);
// the record name lock keeps two runs from interleaving there. present
// returns once the change is INSYNC, on all of Route 53's servers.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "dns/providers/aws_sigv4.h"
#include "dns/providers/http.h"
#include "dns/providers/provider.h"
#include "dns/providers/route53_xml.h"
#include "dns/providers/xml.h"
#include "shared/stop.h"
#include "shared/text.h"

namespace qvacme {
namespace {

constexpr char kDefaultEndpoint[] = "https://route53.amazonaws.com";

using RecordSet = Route53RecordSet;

std::string quoted(const std::string& value) { return "\"" + value + "\""; }

class Route53Provider : public DnsProvider {
 public:
  Route53Provider(Secrets credentials, const ProviderLimits& limits)
      : credentials_(std::move(credentials)), limits_(limits) {
    endpoint_ = without_final_slash(credentials_.get("AWS_ENDPOINT_URL", kDefaultEndpoint));
    const size_t scheme = endpoint_.find("://");
    authority_ = scheme == std::string::npos ? "" : endpoint_.substr(scheme + 3);
  }

  std::string present(const std::string& record, const std::string& value) override {
    const std::string name = lower_case(record);
    std::string zone, why, change;
    RecordSet set;
    if (!find_zone(name, zone, why) || !read_set(zone, name, set, why)) return why;
    const std::string mine = quoted(value);
    if (std::find(set.values.begin(), set.values.end(), mine) == set.values.end()) {
      set.values.push_back(mine);
      written_.insert(name + " " + value);
      if (!write_set(zone, name, "UPSERT", set, change, why) || !wait_in_sync(change, why)) return why;
    }
    live_.insert(name + " " + value);
    return "";
  }

  std::string cleanup(const std::string& record, const std::string& value) override {
    const std::string name = lower_case(record);
    std::string zone, why, change;
    RecordSet set;
    if (!find_zone(name, zone, why) || !read_set(zone, name, set, why)) return why;
    live_.erase(name + " " + value);
    const std::vector<std::string> rest = without_value(set.values, quoted(value));
    if (rest.size() == set.values.size()) return "";
    // A DELETE must name the set exactly as it is; the others stay by UPSERT.
    if (rest.empty()) return write_set(zone, name, "DELETE", set, change, why) ? "" : why;
    set.values = rest;
    return write_set(zone, name, "UPSERT", set, change, why) ? "" : why;
  }

  // Only a change that was sent may have added the value.
  bool needs_cleanup(const std::string& record, const std::string& value) const override {
    return written_.count(lower_case(record) + " " + value) != 0;
  }

  Live is_live(const std::string& name, const std::string& value, std::string&) override {
    return live_.count(lower_case(name) + " " + value) ? Live::kYes : Live::kUnknown;
  }

 private:
  // One signed request. True for a 2xx answer; false with why ("route53:
  // GET https://.../rrset: HTTP 403 SignatureDoesNotMatch: The request
  // signature we calculated does not match ...") otherwise. Throttling is
  // waited out a few times.
  bool call(const std::string& method, const std::string& path,
            const std::vector<std::pair<std::string, std::string>>& query, const std::string& body,
            std::string& answer, std::string& why) {
    for (int attempt = 1;; ++attempt) {
      const std::string amz_date = aws_amz_date(std::time(nullptr));
      AwsRequest signing{method, path, query, {{"Host", authority_}, {"X-Amz-Date", amz_date}}, body};
      if (const std::string* token = credentials_.find("AWS_SESSION_TOKEN"); token && !token->empty())
        signing.headers.emplace_back("X-Amz-Security-Token", *token);
      AwsKey key{credentials_.get("AWS_ACCESS_KEY_ID"), credentials_.get("AWS_SECRET_ACCESS_KEY"), "us-east-1",
                 "route53"};
      HttpRequest request;
      request.method = method;
      const std::string query_string = aws_query_string(signing);
      request.url = endpoint_ + uri_encode(path, true) + (query_string.empty() ? "" : "?" + query_string);
      for (const auto& [header, value] : signing.headers) request.headers.push_back(header + ": " + value);
      request.headers.push_back("Authorization: " + aws_authorization(signing, key, amz_date));
      wipe_text(key.secret_access_key);
      if (signing.headers.size() > 2) wipe_text(signing.headers[2].second);  // the session token
      if (!body.empty()) request.headers.push_back("Content-Type: text/xml");
      request.body = body;
      HttpResponse response;
      if (!api_request(request, limits_, response, why)) {
        why = "route53: " + why;
        return false;
      }
      if (response.status / 100 == 2) {
        answer = response.body;
        return true;
      }
      std::string code, message;
      route53_error(response.body, code, message);
      if ((code == "Throttling" || code == "PriorRequestNotComplete") && attempt < 5) {
        if (pause_unless_stopped(std::chrono::seconds(attempt))) {
          why = "route53: interrupted by signal " + std::to_string(stop_signal());
          return false;
        }
        continue;
      }
      why = "route53: " + method + " " + url_for_message(request.url) + ": HTTP " + std::to_string(response.status);
      if (!code.empty())
        why += " " + code + ": " + message;
      else
        why = "route53: " + http_failure(request, response);
      return false;
    }
  }

  // The hosted zone's id: AWS_HOSTED_ZONE_ID, else that of the longest
  // parent of name (name included) the account holds, a public zone
  // before a private one of the same name.
  bool find_zone(const std::string& name, std::string& zone, std::string& why) {
    if (std::string fixed = credentials_.get("AWS_HOSTED_ZONE_ID"); !fixed.empty()) {
      if (fixed.rfind("/hostedzone/", 0) == 0) fixed.erase(0, 12);
      zone = fixed;
      return true;
    }
    if (auto known = zones_.find(name); known != zones_.end()) {
      zone = known->second;
      return true;
    }
    for (size_t at = 0; at != std::string::npos && at < name.size();) {
      const std::string candidate = name.substr(at);
      std::string answer;
      // Listed in order from the name on: the first ones are that name's,
      // when it has zones at all.
      if (!call("GET", "/2013-04-01/hostedzonesbyname", {{"dnsname", candidate}, {"maxitems", "10"}}, "", answer,
                why))
        return false;
      std::string found;
      if (!route53_zone_id(answer, candidate, found, why)) {
        why = "route53: " + why;
        return false;
      }
      if (!found.empty()) {
        zone = zones_[name] = found;
        return true;
      }
      at = name.find('.', at);
      if (at != std::string::npos) ++at;
    }
    why = "route53: no hosted zone of the account holds " + name + "; name it with AWS_HOSTED_ZONE_ID";
    return false;
  }

  // The TXT set at name; empty values when there is none.
  bool read_set(const std::string& zone, const std::string& name, RecordSet& set, std::string& why) {
    std::string answer;
    if (!call("GET", "/2013-04-01/hostedzone/" + zone + "/rrset",
              {{"name", name + "."}, {"type", "TXT"}, {"maxitems", "1"}}, "", answer, why))
      return false;
    if (route53_txt_set(answer, name, set, why)) return true;
    why = "route53: " + why;
    return false;
  }

  bool write_set(const std::string& zone, const std::string& name, const char* action, const RecordSet& set,
                 std::string& change, std::string& why) {
    const std::string body = route53_change_request(action, name, set);
    std::string answer;
    if (!call("POST", "/2013-04-01/hostedzone/" + zone + "/rrset/", {}, body, answer, why)) return false;
    std::string status;
    if (route53_change_info(answer, "ChangeResourceRecordSets", change, status, why)) return true;
    // The change was made; only its id is not known, so present cannot wait for it.
    why = "route53: " + why;
    return false;
  }

  // Asks after the change until Route 53 says INSYNC: after 1 s, then
  // twice as long each time, at most 10 s, until the time limit.
  bool wait_in_sync(const std::string& change, std::string& why) {
    if (change.empty()) {
      why = "route53: the change's answer names no change to wait for";
      return false;
    }
    const int limit = limits_.timeout_seconds > 0 ? limits_.timeout_seconds : 120;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    for (int pause = 1;; pause = std::min(pause * 2, 10)) {
      if (pause_unless_stopped(std::chrono::seconds(pause))) {
        why = "route53: interrupted by signal " + std::to_string(stop_signal()) + " while waiting for change " +
              change;
        return false;
      }
      std::string answer;
      if (!call("GET", "/2013-04-01/change/" + change, {}, "", answer, why)) return false;
      std::string id, status;
      if (!route53_change_info(answer, "GetChange", id, status, why)) {
        why = "route53: " + why;
        return false;
      }
      if (status == "INSYNC") return true;
      if (std::chrono::steady_clock::now() >= give_up) {
        why = "route53: change " + change + " is still " + status + " after " + std::to_string(limit) +
              " s (--hook-timeout)";
        return false;
      }
    }
  }

  Secrets credentials_;
  ProviderLimits limits_;
  std::string endpoint_, authority_;
  std::map<std::string, std::string> zones_;  // record name -> hosted zone id
  std::set<std::string> written_;  // "name value" of each change sent
  std::set<std::string> live_;  // "name value" of each present that is INSYNC
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string& why) {
  const std::string endpoint = without_final_slash(credentials.get("AWS_ENDPOINT_URL", kDefaultEndpoint));
  const size_t scheme = endpoint.find("://");
  if (scheme == std::string::npos || endpoint.find('@') != std::string::npos ||
      endpoint.find_first_of("?#", scheme) != std::string::npos ||
      endpoint.find('/', scheme + 3) != std::string::npos) {
    why = "route53: AWS_ENDPOINT_URL " + printable(endpoint) +
          " is not an address like https://route53.amazonaws.com (scheme, host and port only)";
    return nullptr;
  }
  return std::make_unique<Route53Provider>(std::move(credentials), limits);
}

// libcurl for the requests, expat for the answers.
const std::string& load_libraries() {
  const std::string& curl = load_libcurl();
  return curl.empty() ? load_libexpat() : curl;
}

}  // namespace

const ProviderInfo& route53_provider() {
  static const ProviderInfo info{
      "route53",
      "Amazon Route 53, with an access key; the hosted zone is found from the name",
      {{"AWS_ACCESS_KEY_ID", true, "the access key's id"},
       {"AWS_SECRET_ACCESS_KEY", true, "the access key's secret"},
       {"AWS_SESSION_TOKEN", false, "the session token of temporary credentials"},
       {"AWS_HOSTED_ZONE_ID", false, "the hosted zone's id, when the key may not list zones"},
       {"AWS_ENDPOINT_URL", false, "the API's address (default https://route53.amazonaws.com)"}},
      make, load_libraries};
  return info;
}

}  // namespace qvacme

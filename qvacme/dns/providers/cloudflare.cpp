// SPDX-License-Identifier: Apache-2.0
// cloudflare: TXT records through Cloudflare's API v4 with an API token
// (Zone.DNS edit). The zone is the closest enclosing one the token can
// see, found by asking for each parent name in turn, unless
// CLOUDFLARE_ZONE_ID names it. Each value is a record of its own, so
// adding and removing ours never touches anyone else's.
#include <map>
#include <memory>
#include <set>

#include "dns/providers/aws_sigv4.h"
#include "dns/providers/http.h"
#include "dns/providers/provider.h"
#include "dns/providers/provider_answers.h"
#include "shared/json.h"
#include "shared/text.h"

namespace qvacme {
namespace {

constexpr char kDefaultBase[] = "https://api.cloudflare.com/client/v4";
constexpr int kTtl = 120;

// Record contents may come back quoted ("\"abc\""), as the API stores TXT
// data; the value either way.
std::string unquoted(const std::string& content) {
  if (content.size() >= 2 && content.front() == '"' && content.back() == '"')
    return content.substr(1, content.size() - 2);
  return content;
}

class CloudflareProvider : public DnsProvider {
 public:
  CloudflareProvider(Secrets credentials, const ProviderLimits& limits)
      : credentials_(std::move(credentials)), limits_(limits) {
    base_ = without_final_slash(credentials_.get("CLOUDFLARE_API_BASE", kDefaultBase));
  }

  std::string present(const std::string& record, const std::string& value) override {
    const std::string name = lower_case(record);  // as the API lists names
    std::string zone, why;
    std::vector<std::pair<std::string, std::string>> records;
    if (!find_zone(name, zone, why) || !list(zone, name, records, why)) return why;
    for (const auto& record : records)
      if (record.second == value) return "";
    JsonWriter body;
    body.begin_object().key("type").string("TXT").key("name").string(name).key("content").string(value);
    body.key("ttl").number(kTtl).end_object();
    JsonValue result;
    written_.insert(name + " " + value);
    if (call("POST", "/zones/" + zone + "/dns_records", body.text(), result, why)) return "";
    // Another run may have added the same value in between.
    return last_code_ == 81058 ? "" : why;
  }

  // Only a creation that was sent may have made a record.
  bool needs_cleanup(const std::string& record, const std::string& value) const override {
    return written_.count(lower_case(record) + " " + value) != 0;
  }

  std::string cleanup(const std::string& record, const std::string& value) override {
    const std::string name = lower_case(record);
    std::string zone, why;
    std::vector<std::pair<std::string, std::string>> records;
    if (!find_zone(name, zone, why) || !list(zone, name, records, why)) return why;
    for (const auto& [id, content] : records) {
      if (content != value) continue;
      JsonValue result;
      if (!call("DELETE", "/zones/" + zone + "/dns_records/" + uri_encode(id, false), "", result, why) &&
          last_code_ != 81044)
        return why;
    }
    return "";
  }

 private:
  // One API call; result is the envelope's "result". False with why from
  // the envelope's first error ("cloudflare: GET https://.../zones: HTTP
  // 403: Invalid access token (code 9109)"); last_code_ holds its code.
  bool call(const std::string& method, const std::string& path_and_query, const std::string& body,
            JsonValue& result, std::string& why) {
    last_code_ = 0;
    HttpRequest request;
    request.method = method;
    request.url = base_ + path_and_query;
    request.headers = {"Authorization: Bearer " + credentials_.get("CLOUDFLARE_API_TOKEN"),
                       "Accept: application/json"};
    if (!body.empty()) request.headers.push_back("Content-Type: application/json");
    request.body = body;
    HttpResponse response;
    if (!api_request(request, limits_, response, why)) {
      why = "cloudflare: " + why;
      return false;
    }
    CloudflareAnswer answer = read_cloudflare_answer(response.status, response.body);
    if (answer.ok) {
      result = std::move(answer.result);
      return true;
    }
    if (answer.has_error) {
      last_code_ = answer.code;
      why = "cloudflare: " + request.method + " " + url_for_message(request.url) + ": HTTP " +
            std::to_string(response.status) + ": " + printable(answer.message) +
            (last_code_ ? " (code " + std::to_string(last_code_) + ")" : "");
    } else {
      why = "cloudflare: " + http_failure(request, response);
    }
    return false;
  }

  // The zone's id: the one that CLOUDFLARE_ZONE_ID names, else that of
  // the longest parent of name (name itself included) the API lists.
  bool find_zone(const std::string& name, std::string& zone, std::string& why) {
    if (const std::string fixed = credentials_.get("CLOUDFLARE_ZONE_ID"); !fixed.empty()) {
      zone = fixed;
      return true;
    }
    if (auto known = zones_.find(name); known != zones_.end()) {
      zone = known->second;
      return true;
    }
    for (size_t at = 0; at != std::string::npos && at < name.size();) {
      const std::string candidate = name.substr(at);
      JsonValue result;
      if (!call("GET", "/zones?name=" + uri_encode(candidate, false), "", result, why)) return false;
      if (const std::string id = cloudflare_zone_id(result, candidate); !id.empty()) {
        zone = zones_[name] = id;
        return true;
      }
      at = name.find('.', at);
      if (at != std::string::npos) ++at;
    }
    why = "cloudflare: no zone for " + name + " is visible to the API token (CLOUDFLARE_API_TOKEN needs Zone.DNS "
          "edit for it), or name the zone with CLOUDFLARE_ZONE_ID";
    return false;
  }

  // The TXT records at name: (id, value) each.
  bool list(const std::string& zone, const std::string& name, std::vector<std::pair<std::string, std::string>>& out,
            std::string& why) {
    JsonValue result;
    if (!call("GET", "/zones/" + zone + "/dns_records?type=TXT&per_page=100&name=" + uri_encode(name, false), "",
              result, why))
      return false;
    out = cloudflare_txt_records(result, name);
    return true;
  }

  Secrets credentials_;
  ProviderLimits limits_;
  std::string base_;
  std::map<std::string, std::string> zones_;
  std::set<std::string> written_;  // "name value" of each creation sent
  long last_code_ = 0;
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string&) {
  return std::make_unique<CloudflareProvider>(std::move(credentials), limits);
}

}  // namespace

CloudflareAnswer read_cloudflare_answer(int status, const std::string& body) {
  CloudflareAnswer out;
  JsonValue doc;
  const bool parsed = parse_json(body, doc) && doc.is(JsonValue::Type::kObject);
  const JsonValue* success = parsed ? doc.find("success") : nullptr;
  if (status / 100 == 2 && success && success->is(JsonValue::Type::kBool) && success->text == "true") {
    out.ok = true;
    if (const JsonValue* r = doc.find("result")) out.result = *r;
    return out;
  }
  const JsonValue* errors = parsed ? doc.find("errors") : nullptr;
  if (errors && errors->is(JsonValue::Type::kArray) && !errors->items.empty() &&
      errors->items[0].is(JsonValue::Type::kObject)) {
    const JsonValue& first = errors->items[0];
    const JsonValue* code = first.find("code");
    out.has_error = true;
    if (code && code->is(JsonValue::Type::kNumber)) out.code = std::atol(code->text.c_str());
    out.message = first.string_or("message", "(no message)");
  }
  return out;
}

std::string cloudflare_zone_id(const JsonValue& result, const std::string& name) {
  for (const JsonValue& z : result.items)
    if (z.string_or("name") == name && !z.string_or("id").empty()) return z.string_or("id");
  return "";
}

std::vector<std::pair<std::string, std::string>> cloudflare_txt_records(const JsonValue& result,
                                                                        const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const JsonValue& r : result.items)
    if (r.string_or("type") == "TXT" && r.string_or("name") == name)
      out.emplace_back(r.string_or("id"), unquoted(r.string_or("content")));
  return out;
}

const ProviderInfo& cloudflare_provider() {
  static const ProviderInfo info{
      "cloudflare",
      "Cloudflare's API v4, with an API token; the zone is found from the name",
      {{"CLOUDFLARE_API_TOKEN", true, "an API token with Zone.DNS edit permission for the zone"},
       {"CLOUDFLARE_ZONE_ID", false, "the zone's id, when the token may not list zones"},
       {"CLOUDFLARE_API_BASE", false, "the API's address (default https://api.cloudflare.com/client/v4)"}},
      make, load_libcurl};
  return info;
}

}  // namespace qvacme

// powerdns: the HTTP API of the PowerDNS authoritative server. A record set
// is replaced whole by a PATCH, so each change reads the set first and
// writes it back with our value added or removed; the record lock of the
// caller keeps two runs from doing so at once.
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "dns/providers/http.h"
#include "dns/providers/provider.h"
#include "dns/providers/provider_answers.h"
#include "shared/json.h"
#include "shared/text.h"

namespace qvacme {
namespace {

std::string absolute(const std::string& name) { return !name.empty() && name.back() == '.' ? name : name + "."; }

// Zone ids in URLs: the name with the final dot; "/" would need escaping
// (RFC 2317 zones), which PowerDNS writes as =2F.
std::string zone_id(const std::string& zone) {
  std::string out;
  for (const char c : absolute(zone)) out += c == '/' ? std::string("=2F") : std::string(1, c);
  return out;
}

class PowerDns : public DnsProvider {
 public:
  PowerDns(Secrets credentials, const ProviderLimits& limits) : c_(std::move(credentials)), limits_(limits) {
    base_ = without_final_slash(c_.get("POWERDNS_API_URL")) + "/api/v1/servers/" +
            c_.get("POWERDNS_SERVER_ID", "localhost");
  }

  std::string present(const std::string& name, const std::string& value) override {
    return change(name, value, true);
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    return change(name, value, false);
  }
  // Only a PATCH that was sent may have changed anything.
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    return patched_.count({name, value}) != 0;
  }
  // The API answers once the change is in the backend, which serves it.
  Live is_live(const std::string& name, const std::string& value, std::string& why) override {
    std::string zone;
    std::vector<std::string> values;
    if (!zone_of(name, zone, why) || !read(zone, name, values, why)) return Live::kUnknown;
    for (const auto& v : values)
      if (v == content(value)) return Live::kYes;
    return Live::kNo;
  }

 private:
  static std::string content(const std::string& value) { return "\"" + value + "\""; }

  HttpRequest request(const std::string& method, const std::string& path) const {
    HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    r.headers = {"X-API-Key: " + c_.get("POWERDNS_API_KEY"), "Accept: application/json"};
    return r;
  }

  // One request; false with why for no answer or a status other than 2xx.
  bool send(HttpRequest&& r, JsonValue* out, std::string& why) const {
    HttpResponse response;
    if (!api_request(r, limits_, response, why)) return false;
    if (response.status == 401 || response.status == 403) {
      why = "HTTP " + std::to_string(response.status) + " from " + url_for_message(r.url) +
            ": the API refused POWERDNS_API_KEY";
      return false;
    }
    if (response.status < 200 || response.status > 299) {
      why = http_failure(r, response);
      return false;
    }
    if (out && !parse_json(response.body, *out)) {
      why = r.method + " " + url_for_message(r.url) + ": the answer is not JSON";
      return false;
    }
    return true;
  }

  // POWERDNS_ZONE, else the longest zone of the server that holds name.
  bool zone_of(const std::string& name, std::string& zone, std::string& why) {
    if (const std::string given = c_.get("POWERDNS_ZONE"); !given.empty()) {
      zone = absolute(given);
      return true;
    }
    if (const auto known = zones_.find(lower_case(name)); known != zones_.end()) {
      zone = known->second;
      return true;
    }
    JsonValue list;
    if (!send(request("GET", "/zones"), &list, why)) return false;
    zone = powerdns_zone_for(list, name);
    if (zone.empty()) {
      why = "no zone of the server holds " + printable(name) + " (set POWERDNS_ZONE)";
      return false;
    }
    zones_[lower_case(name)] = zone;
    return true;
  }

  // The TXT contents at name, as the API writes them (quoted).
  bool read(const std::string& zone, const std::string& name, std::vector<std::string>& values, std::string& why) {
    JsonValue doc;
    if (!send(request("GET", "/zones/" + zone_id(zone)), &doc, why)) return false;
    if (!powerdns_txt_contents(doc, name, values)) {
      why = "GET " + url_for_message(base_ + "/zones/" + zone_id(zone)) + ": no rrsets in the answer";
      return false;
    }
    return true;
  }

  std::string change(const std::string& name, const std::string& value, bool add) {
    std::string zone, why;
    std::vector<std::string> values;
    if (!zone_of(name, zone, why) || !read(zone, name, values, why)) return "powerdns: " + why;
    const std::vector<std::string> next = add ? with_value(values, content(value)) : without_value(values, content(value));
    if (next == values) return "";
    JsonWriter w;
    w.begin_object().key("rrsets").begin_array().begin_object();
    w.key("name").string(absolute(name)).key("type").string("TXT");
    if (next.empty()) {
      w.key("changetype").string("DELETE");
    } else {
      w.key("ttl").number(ttl()).key("changetype").string("REPLACE").key("records").begin_array();
      for (const auto& v : next) w.begin_object().key("content").string(v).key("disabled").boolean(false).end_object();
      w.end_array();
    }
    w.end_object().end_array().end_object();
    HttpRequest r = request("PATCH", "/zones/" + zone_id(zone));
    r.headers.push_back("Content-Type: application/json");
    r.body = w.text();
    if (add) patched_.insert({name, value});
    if (!send(std::move(r), nullptr, why)) return "powerdns: " + std::string(add ? "adding to " : "removing from ") + name + ": " + why;
    return "";
  }

  int ttl() const {
    const std::string t = c_.get("POWERDNS_TTL", "60");
    return t.find_first_not_of("0123456789") == std::string::npos && t.size() < 7 ? std::stoi(t) : 60;
  }

  Secrets c_;
  ProviderLimits limits_;
  std::string base_;
  std::map<std::string, std::string> zones_;  // record name -> zone, once found
  std::set<std::pair<std::string, std::string>> patched_;
};

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string& why) {
  const std::string url = credentials.get("POWERDNS_API_URL");
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    why = "powerdns: POWERDNS_API_URL \"" + url_for_message(url) + "\" is not an http:// or https:// URL";
    return nullptr;
  }
  return std::make_unique<PowerDns>(std::move(credentials), limits);
}

}  // namespace

std::string powerdns_zone_for(const JsonValue& zones, const std::string& name) {
  const std::string want = lower_case(absolute(name));
  std::string zone;
  for (const auto& z : zones.items) {
    const std::string n = lower_case(z.string_or("name"));
    if (n.empty() || n.size() <= zone.size()) continue;
    if (want == n || (want.size() > n.size() && want.compare(want.size() - n.size(), n.size(), n) == 0 &&
                      want[want.size() - n.size() - 1] == '.'))
      zone = n;
  }
  return zone;
}

bool powerdns_txt_contents(const JsonValue& zone, const std::string& name, std::vector<std::string>& values) {
  const JsonValue* rrsets = zone.find("rrsets");
  if (!rrsets || !rrsets->is(JsonValue::Type::kArray)) return false;
  const std::string want = lower_case(absolute(name));
  for (const auto& set : rrsets->items) {
    if (lower_case(set.string_or("name")) != want || set.string_or("type") != "TXT") continue;
    if (const JsonValue* records = set.find("records"))
      for (const auto& r : records->items) values.push_back(r.string_or("content"));
  }
  return true;
}

const ProviderInfo& powerdns_provider() {
  static const ProviderInfo info{
      "powerdns",
      "the HTTP API of a PowerDNS authoritative server (a PATCH of the record set)",
      {{"POWERDNS_API_URL", true, "the API's base URL, as http://127.0.0.1:8081 (without /api/v1)"},
       {"POWERDNS_API_KEY", true, "the API key (the server's api-key)"},
       {"POWERDNS_SERVER_ID", false, "the server id in the API's paths (localhost)"},
       {"POWERDNS_ZONE", false, "the zone (default: the longest of the server's zones that holds the name)"},
       {"POWERDNS_TTL", false, "TTL of the record in seconds (60)"}},
      make, load_libcurl};
  return info;
}

}  // namespace qvacme

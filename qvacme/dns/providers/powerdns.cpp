// SPDX-License-Identifier: Apache-2.0
// powerdns: the HTTP API of the PowerDNS authoritative server. A record set
// is replaced whole by a PATCH, so each change reads the set first and
// writes it back with our value added or removed, every other record as it
// was (content and disabled flag) and the set's TTL kept; the comments are
// left out of the PATCH, which leaves them as they are, except when our
// value was the last record (emptying a set drops its comments, so they go
// along then). The record lock of the caller keeps two runs from doing so
// at once.
#include <cstdlib>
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
    RecordSet set;
    if (!zone_of(name, zone, why) || !read(zone, name, set, why)) return Live::kUnknown;
    for (const auto& r : set.records)
      if (r.content == content(value) && !r.disabled) return Live::kYes;
    return Live::kNo;
  }

 private:
  using Record = PowerDnsRecordSet::Record;
  using Comment = PowerDnsRecordSet::Comment;
  using RecordSet = PowerDnsRecordSet;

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

  // The TXT record set at name, as the API gives it.
  bool read(const std::string& zone, const std::string& name, RecordSet& out, std::string& why) {
    JsonValue doc;
    if (!send(request("GET", "/zones/" + zone_id(zone)), &doc, why)) return false;
    if (!powerdns_txt_set(doc, name, out)) {
      why = "GET " + url_for_message(base_ + "/zones/" + zone_id(zone)) + ": no rrsets in the answer";
      return false;
    }
    return true;
  }

  // Our value added (enabled) or removed; every other record of the set
  // stays as it is, and the set keeps its TTL.
  std::string change(const std::string& name, const std::string& value, bool add) {
    std::string zone, why;
    RecordSet set;
    if (!zone_of(name, zone, why) || !read(zone, name, set, why)) return "powerdns: " + why;
    const std::string mine = content(value);
    std::vector<Record> next;
    bool changed = false, found = false;
    for (const Record& r : set.records) {
      if (r.content != mine) {
        next.push_back(r);
      } else if (add && !found) {
        // Ours, perhaps left disabled by hand: it must be served now.
        found = true;
        changed = changed || r.disabled;
        next.push_back({r.content, false});
      } else {
        changed = true;  // removed, or a second copy of ours
      }
    }
    if (add && !found) {
      next.push_back({mine, false});
      changed = true;
    }
    if (!changed) return "";
    JsonWriter w;
    w.begin_object().key("rrsets").begin_array().begin_object();
    w.key("name").string(absolute(name)).key("type").string("TXT");
    if (next.empty() && set.comments.empty()) {
      w.key("changetype").string("DELETE");
    } else {
      w.key("ttl").number(set.ttl > 0 ? set.ttl : ttl()).key("changetype").string("REPLACE").key("records").begin_array();
      for (const auto& r : next)
        w.begin_object().key("content").string(r.content).key("disabled").boolean(r.disabled).end_object();
      w.end_array();
      // Emptying the records drops the comments too, unless they are sent
      // along; otherwise they are left out, and stay as they are.
      if (next.empty()) {
        w.key("comments").begin_array();
        for (const auto& c : set.comments) {
          w.begin_object().key("content").string(c.content).key("account").string(c.account);
          w.key("modified_at").number(c.modified_at).end_object();
        }
        w.end_array();
      }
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

bool powerdns_txt_set(const JsonValue& zone, const std::string& name, PowerDnsRecordSet& out) {
  const JsonValue* rrsets = zone.find("rrsets");
  if (!rrsets || !rrsets->is(JsonValue::Type::kArray)) return false;
  const std::string want = lower_case(absolute(name));
  for (const auto& set : rrsets->items) {
    if (lower_case(set.string_or("name")) != want || set.string_or("type") != "TXT") continue;
    const JsonValue* ttl = set.find("ttl");
    if (ttl && ttl->is(JsonValue::Type::kNumber)) out.ttl = std::atoll(ttl->text.c_str());
    if (const JsonValue* records = set.find("records"))
      for (const auto& r : records->items) {
        const JsonValue* disabled = r.find("disabled");
        out.records.push_back(
            {r.string_or("content"), disabled && disabled->is(JsonValue::Type::kBool) && disabled->text == "true"});
      }
    if (const JsonValue* comments = set.find("comments"))
      for (const auto& c : comments->items) {
        const JsonValue* at = c.find("modified_at");
        out.comments.push_back({c.string_or("content"), c.string_or("account"),
                                at && at->is(JsonValue::Type::kNumber) ? std::atoll(at->text.c_str()) : 0});
      }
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
       {"POWERDNS_TTL", false, "TTL of a record set that is made for the value, in seconds (60); a set that is there keeps its own"}},
      make, load_libcurl};
  return info;
}

}  // namespace qvacme

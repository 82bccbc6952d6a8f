// SPDX-License-Identifier: Apache-2.0
#include "setup/acme_json.h"

#include <unistd.h>

#include "quivarel-acme.h"
#include "shared/json.h"
#include "shared/progress.h"
#include "shared/proxy_env.h"
#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {
namespace {

// The authority's texts on one line: control characters, line ends
// included, become spaces.
std::string one_line(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

std::string short_type(const std::string& type) {
  static const std::string kAcme = "urn:ietf:params:acme:error:";
  return type.rfind(kAcme, 0) == 0 ? type.substr(kAcme.size()) : type;
}

// "TYPE: DETAIL", either part left out when missing.
std::string type_and_detail(const JsonValue& p) {
  const std::string type = short_type(p.string_or("type")), detail = p.string_or("detail");
  return one_line(type.empty() ? detail : detail.empty() ? type : type + ": " + detail);
}

}  // namespace

std::optional<std::string> roots_file(const IssueOptions& o, const char* system_roots) {
  if (o.ca_file) return o.ca_file;
  if (o.insecure) return std::nullopt;
  if (system_roots && access(system_roots, R_OK) == 0) return std::string(system_roots);
  return std::nullopt;
}

std::string config_json(const IssueOptions& o, const std::string& eab_hmac_key) {
  JsonWriter w;
  w.begin_object().key("directory_url").string(o.directory_url);
  if (o.email) w.key("email").string(*o.email);
  if (o.storage_dir) w.key("storage_dir").string(*o.storage_dir);
  if (o.account_key) w.key("account_key").string(*o.account_key);
  if (const auto roots = roots_file(o)) w.key("ca_file").string(*roots);
  if (o.insecure) w.key("insecure").boolean(true);
  if (o.fast) w.key("reuse_connections").boolean(true).key("poll").string("adaptive");
  if (!o.resolvers.empty()) w.strings("dns_resolvers", o.resolvers);
  // The environment of this run decides, never the settings file.
  if (const ProxySetting proxy = proxy_in_use(); !proxy.url.empty()) {
    w.key("proxy").string(proxy.url);
    if (!proxy.no_proxy.empty()) w.key("no_proxy").string(proxy.no_proxy);
  }
  if (o.eab_kid && !eab_hmac_key.empty()) w.key("eab_kid").string(*o.eab_kid).key("eab_hmac_key").string(eab_hmac_key);
  // The library's line per request, marked as qvacme marks its progress.
  if (o.verbose)
    w.key("verbose").boolean(true).key("verbose_prefix").string(stderr_is_journal() ? "<6>qvacme: https: " : "qvacme: https: ");
  return w.end_object().text();
}

int init_library(const IssueOptions& o, const std::string& eab_hmac_key) {
  if (const auto roots = roots_file(o)) {
    if (const std::string why = untrusted_path(*roots, PathUse::kFile); !why.empty()) {
      acme_set_error("trust anchors %s", why.c_str());
      return -1;
    }
  }
  // The text may hold the MAC key and the proxy's password.
  std::string config = config_json(o, eab_hmac_key);
  const int rc = acme_init(config.c_str());
  wipe_text(config);
  if (rc == 0) return 0;
  // A proxy URL the library refuses came from a variable the user may not
  // have in mind: name it.
  const std::string why = acme_last_error();
  if (why.rfind("proxy URL ", 0) == 0) acme_set_error("%s: %s", proxy_in_use().source.c_str(), why.c_str());
  return -1;
}

std::string order_json(const std::vector<std::string>& domains, const std::optional<std::string>& profile,
                       const std::string& replaces, const std::optional<std::string>& key_type,
                       const std::string& private_key, bool persist, std::time_t persist_until) {
  JsonWriter w;
  w.begin_object().strings("domains", domains);
  if (profile) w.key("profile").string(*profile);
  if (!replaces.empty()) w.key("replaces").string(replaces);
  if (key_type) w.key("key_type").string(*key_type);
  if (!private_key.empty()) w.key("private_key").string(private_key);
  if (persist) w.key("challenge").string("dns-persist-01");
  if (persist_until) w.key("persist_until").number(static_cast<long long>(persist_until));
  return w.end_object().text();
}

std::string persist_json(const std::vector<std::string>& domains, std::time_t persist_until, bool earlier_keys) {
  JsonWriter w;
  w.begin_object().strings("domains", domains);
  if (persist_until) w.key("persist_until").number(static_cast<long long>(persist_until));
  if (earlier_keys) w.key("earlier_keys").boolean(true);
  return w.end_object().text();
}

std::string terms_to_agree(std::string_view directory_info, bool account_exists, bool agreed) {
  if (account_exists || agreed) return "";
  JsonValue info;
  if (!parse_json(directory_info, info)) return "";
  return info.string_or("terms_of_service");
}

std::string problem_text(std::string_view problem_json) {
  JsonValue p;
  if (!parse_json(problem_json, p) || !p.is(JsonValue::Type::kObject)) return "";
  std::string text = type_and_detail(p);
  if (text.empty()) return "";
  const JsonValue* subs = p.find("subproblems");
  if (!subs || !subs->is(JsonValue::Type::kArray)) return text;
  for (const auto& sub : subs->items) {
    const JsonValue* id = sub.find("identifier");
    const std::string who = id ? one_line(id->string_or("value")) : "";
    text += "; " + (who.empty() ? "" : who + ": ") + type_and_detail(sub);
  }
  return text;
}

bool parse_challenges(std::string_view text, std::vector<Challenge>& out) {
  JsonValue list;
  if (!parse_json(text, list) || !list.is(JsonValue::Type::kArray)) return false;
  out.clear();
  for (const auto& o : list.items) {
    if (!o.is(JsonValue::Type::kObject)) return false;
    Challenge c;
    for (const auto& [name, value] : o.members) {
      if (name == "earlier_values" && value.is(JsonValue::Type::kArray)) {
        for (const auto& v : value.items) {
          if (!v.is(JsonValue::Type::kString)) return false;
          c.earlier_values.push_back(v.text);
        }
      } else if (value.is(JsonValue::Type::kArray) || value.is(JsonValue::Type::kObject)) {
        return false;
      }
    }
    c.domain = o.string_or("domain");
    c.txt_name = o.string_or("txt_name");
    c.txt_value = o.string_or("txt_value");
    c.status = o.string_or("status");
    const JsonValue* found = o.find("found");
    c.found = found && found->text == "1";
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace qvacme

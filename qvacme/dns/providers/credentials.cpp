// SPDX-License-Identifier: Apache-2.0
// Secrets, the reader of credentials files, and the credentials of one
// provider as operators keep them (NAME_FILE=PATH, $CREDENTIALS_DIRECTORY,
// names the provider does not read refused): apart from the provider list,
// so that a reader of the files needs no provider.
#include "dns/providers/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dns/providers/provider.h"
#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {

Secrets& Secrets::operator=(Secrets&& other) noexcept {
  if (this != &other) {
    wipe();
    values_ = std::move(other.values_);
    other.values_.clear();
  }
  return *this;
}

void Secrets::set(const std::string& name, std::string value) {
  auto found = values_.find(name);
  if (found != values_.end()) wipe_text(found->second);
  // Moved, never copied: no second copy of the value is left behind.
  values_[name] = std::move(value);
}

const std::string* Secrets::find(const std::string& name) const {
  const auto found = values_.find(name);
  return found == values_.end() ? nullptr : &found->second;
}

std::string Secrets::get(const std::string& name, const std::string& fallback) const {
  const std::string* v = find(name);
  return v && !v->empty() ? *v : fallback;
}

std::vector<std::string> Secrets::names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) out.push_back(name);
  return out;
}

void Secrets::wipe() {
  for (auto& [name, value] : values_) wipe_text(value);
  values_.clear();
}

namespace {

bool ends_with(const std::string& text, const char* end) {
  const size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// value as a JSON writer may put it in a string: " and \ escaped, / also
// as \/ when with_slash, control characters as \u00XX.
std::string json_form(const std::string& value, bool with_slash) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : value) {
    if (c == '"' || c == '\\' || (with_slash && c == '/'))
      out += {'\\', static_cast<char>(c)};
    else if (c < 0x20)
      out += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    else
      out += static_cast<char>(c);
  }
  return out;
}

// value as XML writes it in text: & < > " ' as entities.
std::string xml_form(const std::string& value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

bool secret_credential(const std::string& name) {
  for (const char* end : {"_TOKEN", "_PASSWORD", "_SECRET", "_API_KEY", "_SECRET_ACCESS_KEY"})
    if (ends_with(name, end)) return true;
  return false;
}

std::string Secrets::redacted(std::string text, bool xml) const {
  std::vector<std::pair<std::string, std::string>> forms;  // (form, <NAME>)
  for (const auto& [name, value] : values_) {
    if (value.empty()) continue;
    const std::string tag = xml ? "&lt;" + name + "&gt;" : "<" + name + ">";
    forms.emplace_back(value, tag);
    forms.emplace_back(json_form(value, false), tag);
    forms.emplace_back(json_form(value, true), tag);
    if (xml) forms.emplace_back(xml_form(value), tag);
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [form, name] : forms) replace_all(text, form, name);
  for (auto& [form, name] : forms) wipe_text(form);
  return text;
}

Secrets Secrets::secret_part() const {
  Secrets out;
  for (const auto& [name, value] : values_)
    if (secret_credential(name)) out.set(name, value);
  return out;
}

namespace {

bool name_char(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

std::string trimmed(const std::string& text, size_t from, size_t to) {
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t' || text[to - 1] == '\r')) --to;
  return text.substr(from, to - from);
}

}  // namespace

bool parse_credentials(std::string& text, const std::string& where, Secrets& out, std::string& why) {
  size_t line_no = 0;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    ++line_no;
    const size_t eq = text.find('=', at);
    std::string name = trimmed(text, at, eq < end ? eq : end);
    const bool skip = name.empty() ? eq >= end : name[0] == '#';
    if (!skip) {
      bool ok = eq < end && !name.empty();
      for (size_t i = 0; ok && i < name.size(); ++i) ok = name_char(name[i], i == 0);
      if (!ok) {
        why = where + ": line " + std::to_string(line_no) + ": not NAME=VALUE";
        return false;
      }
      std::string value = trimmed(text, eq + 1, end);
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
        std::string inner = value.substr(1, value.size() - 2);
        wipe_text(value);
        value = std::move(inner);
      }
      out.set(name, std::move(value));
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return true;
}

bool load_credentials(const std::string& path, Secrets& out, std::string& why) {
  std::optional<std::string> text = read_secret_file(path, why);
  if (!text) return false;
  const bool ok = parse_credentials(*text, path, out, why);
  wipe_text(*text);
  return ok;
}

namespace {

constexpr char kFileSuffix[] = "_FILE";
constexpr char kCommonName[] = "DNS_CA_FILE";  // read for every provider's HTTPS API

// Another client's name of one of our settings: what an operator who comes
// from it writes.
struct OtherName {
  const char* provider;  // ours
  const char* name;      // theirs
  const char* client;    // "lego"
  const char* ours;      // our name of the same setting, or nullptr
  const char* note;      // when there is none: what to do instead
};

constexpr OtherName kOtherNames[] = {
    {"rfc2136", "RFC2136_NAMESERVER", "lego", "RFC2136_SERVER", nullptr},
    {"rfc2136", "dns_rfc2136_server", "certbot", "RFC2136_SERVER", nullptr},
    {"rfc2136", "dns_rfc2136_port", "certbot", "RFC2136_SERVER", nullptr},
    {"rfc2136", "dns_rfc2136_name", "certbot", "RFC2136_TSIG_KEY", nullptr},
    {"rfc2136", "dns_rfc2136_secret", "certbot", "RFC2136_TSIG_SECRET", nullptr},
    {"rfc2136", "dns_rfc2136_algorithm", "certbot", "RFC2136_TSIG_ALGORITHM", nullptr},
    {"powerdns", "PDNS_API_URL", "lego", "POWERDNS_API_URL", nullptr},
    {"powerdns", "PDNS_API_KEY", "lego", "POWERDNS_API_KEY", nullptr},
    {"powerdns", "PDNS_SERVER_NAME", "lego", "POWERDNS_SERVER_ID", nullptr},
    {"powerdns", "PDNS_TTL", "lego", "POWERDNS_TTL", nullptr},
    {"powerdns", "PDNS_API_VERSION", "lego", nullptr, "not needed: qvacme speaks the API's version 1"},
    {"cloudflare", "CF_DNS_API_TOKEN", "lego", "CLOUDFLARE_API_TOKEN", nullptr},
    {"cloudflare", "CLOUDFLARE_DNS_API_TOKEN", "lego", "CLOUDFLARE_API_TOKEN", nullptr},
    {"cloudflare", "CF_ZONE_API_TOKEN", "lego", "CLOUDFLARE_API_TOKEN", nullptr},
    {"cloudflare", "CLOUDFLARE_ZONE_API_TOKEN", "lego", "CLOUDFLARE_API_TOKEN", nullptr},
    {"cloudflare", "CF_API_KEY", "lego", nullptr,
     "qvacme takes an API token with Zone.DNS edit permission (CLOUDFLARE_API_TOKEN), not the global API key"},
    {"cloudflare", "CLOUDFLARE_API_KEY", "lego", nullptr,
     "qvacme takes an API token with Zone.DNS edit permission (CLOUDFLARE_API_TOKEN), not the global API key"},
    {"cloudflare", "CF_API_EMAIL", "lego", nullptr, "not needed with an API token (CLOUDFLARE_API_TOKEN)"},
    {"cloudflare", "CLOUDFLARE_EMAIL", "lego", nullptr, "not needed with an API token (CLOUDFLARE_API_TOKEN)"},
    {"route53", "AWS_REGION", "lego", nullptr,
     "not needed: Route 53 has one global endpoint (AWS_ENDPOINT_URL names another)"},
    {"route53", "AWS_PROFILE", "lego", nullptr,
     "qvacme reads no AWS configuration files: give AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
    {"route53", "AWS_SHARED_CREDENTIALS_FILE", "lego", nullptr,
     "qvacme reads no AWS configuration files: give AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
    {"acme-dns", "ACME_DNS_API_BASE", "lego", "ACMEDNS_BASE_URL", nullptr},
    {"acme-dns", "ACME_DNS_STORAGE_PATH", "lego", nullptr,
     "qvacme acme-dns register stores the account in the credentials file itself"},
};

// lego's settings of every provider that are options of ours: PREFIX_END.
constexpr std::pair<const char*, const char*> kOptionEnds[] = {
    {"_PROPAGATION_TIMEOUT", "qvacme's --propagation-timeout sets that"},
    {"_POLLING_INTERVAL", "qvacme's --propagation-interval sets that"},
    {"_HTTP_TIMEOUT", "qvacme's --hook-timeout sets that"},
    {"_DNS_TIMEOUT", "qvacme's --hook-timeout sets that"},
    {"_SEQUENCE_INTERVAL", "not needed: qvacme sends one change after the other"},
};

// A credential's name that ends in '*' stands for every name it begins.
bool matches(const char* listed, const std::string& name) {
  const size_t n = std::strlen(listed);
  if (n > 0 && listed[n - 1] == '*') return name.size() >= n && name.compare(0, n - 1, listed, n - 1) == 0;
  return name == listed;
}

bool reads(const ProviderInfo& info, const std::string& name) {
  if (name == kCommonName) return true;
  for (const auto& c : info.credentials)
    if (matches(c.name, name)) return true;
  return false;
}

// Edits (insertion, deletion, change, swap of two neighbours) from a to b,
// letters compared in any case.
size_t distance(const std::string& a, const std::string& b) {
  const std::string x = lower_case(a), y = lower_case(b);
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
  for (size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= x.size(); ++i)
    for (size_t j = 1; j <= y.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (x[i - 1] != y[j - 1])});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[x.size()][y.size()];
}

std::string trimmed_value(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  std::string out = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  wipe_text(text);
  return out;
}

// The value held by the secret file at path, for name; nullopt with why.
std::optional<std::string> value_file(const std::string& name, const std::string& path, std::string& why) {
  std::optional<std::string> text = read_secret_file(path, why);
  if (!text) return std::nullopt;
  std::string value = trimmed_value(std::move(*text));
  if (value.empty()) {
    why = path + ": empty, wanted the value of " + name;
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string credentials_directory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return dir ? dir : "";
}

std::string unknown_credential(const ProviderInfo& info, const std::string& name) {
  if (reads(info, name)) return "";
  const std::string refused = std::string(info.name) + " does not read " + printable(name);
  for (const auto& o : kOtherNames) {
    if (info.name != std::string(o.provider) || name != o.name) continue;
    const std::string whose = refused + " (" + o.client + "'s name)";
    return o.ours ? whose + ": did you mean " + o.ours + "?" : whose + ": " + o.note;
  }
  for (const auto& [end, note] : kOptionEnds)
    if (ends_with(name, end)) return refused + " (lego's name): " + note;
  std::string nearest;
  size_t best = std::max<size_t>(2, name.size() / 6) + 1;
  std::vector<std::string> known;
  for (const auto& c : info.credentials) known.push_back(c.name);
  known.push_back(kCommonName);
  for (const auto& k : known) {
    if (k.back() == '*') continue;
    if (const size_t d = distance(name, k); d < best) {
      best = d;
      nearest = k;
    }
  }
  if (!nearest.empty()) return refused + ": did you mean " + nearest + "?";
  std::string list;
  for (size_t i = 0; i < known.size(); ++i)
    list += (i == 0 ? "" : i + 1 == known.size() ? " and " : ", ") + known[i];
  return refused + "; it reads " + list + " (qvacme dns-providers)";
}

bool provider_credentials(const ProviderInfo& info, const std::optional<std::string>& file, Secrets& out,
                          std::string& why, std::vector<std::string>* sources) {
  Secrets given;
  if (file && !load_credentials(*file, given, why)) return false;
  const std::string where = file ? *file : "";
  for (const std::string& name : given.names()) {
    std::string value = *given.find(name);
    if (reads(info, name)) {
      out.set(name, std::move(value));
      continue;
    }
    // NAME_FILE=PATH: NAME's value is in the file at PATH.
    const std::string stem = ends_with(name, kFileSuffix) ? name.substr(0, name.size() - std::strlen(kFileSuffix)) : "";
    if (stem.empty() || !reads(info, stem)) {
      why = where + ": " + unknown_credential(info, name);
      return false;
    }
    if (given.has(stem)) {
      why = where + ": " + stem + " and " + name + " are both given; give one of them";
      return false;
    }
    if (value.empty() || value[0] != '/') {
      why = where + ": " + name + " wants the absolute path of the file that holds " + stem;
      return false;
    }
    std::optional<std::string> read = value_file(stem, value, why);
    if (!read) {
      why = where + ": " + name + ": " + why;
      return false;
    }
    out.set(stem, std::move(*read));
    if (sources) sources->push_back(stem + " from " + value);
  }
  // Under systemd: a name the file does not give, from the file of that name.
  const std::string dir = credentials_directory();
  if (dir.empty()) return true;
  for (const auto& c : info.credentials) {
    const std::string name = c.name;
    if (name.back() == '*' || out.has(name)) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    std::optional<std::string> read = value_file(name, path, why);
    if (!read) {
      why = "$CREDENTIALS_DIRECTORY: " + why;
      return false;
    }
    out.set(name, std::move(*read));
    if (sources) sources->push_back(name + " from $CREDENTIALS_DIRECTORY");
  }
  return true;
}

}  // namespace qvacme

// Secrets and the reader of credentials files: apart from the provider list,
// so that a reader of the files needs no provider.
#include <algorithm>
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

}  // namespace qvacme

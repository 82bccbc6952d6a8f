// Secrets and the reader of credentials files: apart from the provider list,
// so that a reader of the files needs no provider.
#include <algorithm>

#include "dns/providers/provider.h"
#include "storage/files.h"

namespace qvacme {

void wipe_text(std::string& text) {
  // A volatile pointer, so the stores are not dropped as dead.
  volatile char* p = text.empty() ? nullptr : &text[0];
  for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
  text.shrink_to_fit();
}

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

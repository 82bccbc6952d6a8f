#include "acme_json.h"

#include <cstdio>
#include <map>

namespace qvacme {
namespace {

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Just enough JSON for the challenge list: an array of objects whose members
// are strings, numbers, true, false or null.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool list(std::vector<std::map<std::string, std::string>>& out) {
    if (!take('[')) return false;
    if (take(']')) return at_end();
    do {
      std::map<std::string, std::string> object;
      if (!this->object(object)) return false;
      out.push_back(std::move(object));
    } while (take(','));
    return take(']') && at_end();
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_space();
    return i_ == s_.size();
  }

  bool object(std::map<std::string, std::string>& out) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string key, value;
      skip_space();
      if (!string(key) || !take(':') || !scalar(value)) return false;
      out.emplace(std::move(key), std::move(value));
    } while (take(','));
    return take('}');
  }

  // A string is decoded; a number or literal is kept as its text.
  bool scalar(std::string& out) {
    skip_space();
    if (i_ < s_.size() && s_[i_] == '"') return string(out);
    const size_t start = i_;
    while (i_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
    out = std::string(s_.substr(start, i_ - start));
    return !out.empty();
  }

  bool hex4(unsigned long& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<unsigned long>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<unsigned long>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<unsigned long>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    out.clear();
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      switch (const char e = s_[i_++]) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned long cp = 0, low = 0;
          if (!hex4(cp)) return false;
          // A high surrogate pairs with the low one that must follow.
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string config_json(const IssueOptions& o) {
  std::string out = "{\"directory_url\":" + json_string(o.directory_url);
  if (o.email) out += ",\"email\":" + json_string(*o.email);
  if (o.storage_dir) out += ",\"storage_dir\":" + json_string(*o.storage_dir);
  if (o.ca_file) out += ",\"ca_file\":" + json_string(*o.ca_file);
  if (o.insecure) out += ",\"insecure\":true";
  if (!o.resolvers.empty()) {
    out += ",\"dns_resolvers\":[";
    for (size_t i = 0; i < o.resolvers.size(); ++i) out += (i ? "," : "") + json_string(o.resolvers[i]);
    out += "]";
  }
  return out + "}";
}

std::string order_json(const std::vector<std::string>& domains) {
  std::string out = "{\"domains\":[";
  for (size_t i = 0; i < domains.size(); ++i) out += (i ? "," : "") + json_string(domains[i]);
  return out + "]}";
}

bool parse_challenges(std::string_view text, std::vector<Challenge>& out) {
  std::vector<std::map<std::string, std::string>> objects;
  if (!Reader(text).list(objects)) return false;
  out.clear();
  for (auto& o : objects) {
    Challenge c;
    c.domain = o["domain"];
    c.txt_name = o["txt_name"];
    c.txt_value = o["txt_value"];
    c.status = o["status"];
    c.found = o["found"] == "1";
    out.push_back(std::move(c));
  }
  return true;
}

}  // namespace qvacme

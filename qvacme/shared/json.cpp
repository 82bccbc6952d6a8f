// SPDX-License-Identifier: Apache-2.0
#include "shared/json.h"

#include <cstdio>

#include "shared/text.h"

namespace qvacme {
namespace {

constexpr int kMaxDepth = 32;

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

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool document(JsonValue& out) { return value(out, 0) && at_end(); }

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

  bool value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (i_ >= s_.size()) return false;
    out = JsonValue();
    switch (s_[i_]) {
      case '{': out.type = JsonValue::Type::kObject; return object(out, depth);
      case '[': out.type = JsonValue::Type::kArray; return array(out, depth);
      case '"': out.type = JsonValue::Type::kString; return string(out.text);
      default: return literal(out);
    }
  }

  bool object(JsonValue& out, int depth) {
    ++i_;
    if (take('}')) return true;
    do {
      std::string key;
      JsonValue member;
      skip_space();
      if (!string(key) || !take(':') || !value(member, depth + 1)) return false;
      out.members.emplace_back(std::move(key), std::move(member));
    } while (take(','));
    return take('}');
  }

  bool array(JsonValue& out, int depth) {
    ++i_;
    if (take(']')) return true;
    do {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
    } while (take(','));
    return take(']');
  }

  // true, false, null or a number as RFC 8259 writes them.
  bool literal(JsonValue& out) {
    for (const char* word : {"true", "false", "null"}) {
      const std::string_view w(word);
      if (s_.substr(i_, w.size()) == w) {
        i_ += w.size();
        out.type = w == "null" ? JsonValue::Type::kNull : JsonValue::Type::kBool;
        out.text = w == "null" ? "" : std::string(w);
        return true;
      }
    }
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0')
      ++i_;
    else if (!digits())
      return false;
    if (i_ < s_.size() && s_[i_] == '.' && (++i_, !digits())) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    out.type = JsonValue::Type::kNumber;
    out.text = std::string(s_.substr(start, i_ - start));
    return true;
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
      if (static_cast<unsigned char>(c) >= 0x80) {
        // Bytes that are not UTF-8 read as U+FFFD, one each.
        char32_t cp;
        const size_t n = utf8_sequence(s_, i_ - 1, cp);
        if (n) out.append(s_.substr(i_ - 1, n));
        else append_utf8(out, 0xFFFD);
        i_ += n ? n - 1 : 0;
        continue;
      }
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
          // A surrogate without its partner is no character: U+FFFD, so
          // that every text read is UTF-8.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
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

const JsonValue* JsonValue::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

std::string JsonValue::string_or(std::string_view key, const std::string& fallback) const {
  const JsonValue* v = find(key);
  return v && v->is(Type::kString) ? v->text : fallback;
}

bool parse_json(std::string_view text, JsonValue& out) { return Reader(text).document(out); }

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Bytes that are not UTF-8 become U+FFFD, so every document is valid
    // whatever it is given.
    char32_t cp;
    if (const size_t n = utf8_sequence(text, i, cp); n != 1) {
      if (n == 0) {
        out += "\\ufffd";
      } else if (cp >= 0x80 && cp <= 0x9f) {
        // The C1 controls, escaped as the C0 ones are, so that a stored
        // line shown as it is (tail events.log) cannot drive a terminal.
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(cp));
        out += esc;
        i += n - 1;
      } else {
        out.append(text, i, n);
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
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

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline();
}

void JsonWriter::close(char c) {
  const bool had_items = !has_items_.empty() && has_items_.back();
  if (!has_items_.empty()) has_items_.pop_back();
  if (pretty_ && had_items) newline();
  out_ += c;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::begin_document() {
  return begin_object().key("format").number(kDocumentFormat);
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  out_ += json_string(name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  out_ += json_string(text);
  return *this;
}

JsonWriter& JsonWriter::number(long long value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::strings(std::string_view name, const std::vector<std::string>& list) {
  key(name).begin_array();
  for (const auto& s : list) string(s);
  return end_array();
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: return null();
    case JsonValue::Type::kBool: return boolean(v.text == "true");
    case JsonValue::Type::kNumber:
      // The parser took the text as a JSON number, so it stands as it is.
      before_value();
      out_ += v.text;
      return *this;
    case JsonValue::Type::kString: return string(v.text);
    case JsonValue::Type::kArray:
      begin_array();
      for (const auto& item : v.items) value(item);
      return end_array();
    case JsonValue::Type::kObject: return begin_object().members_of(v).end_object();
  }
  return *this;
}

JsonWriter& JsonWriter::members_of(const JsonValue& object) {
  for (const auto& [name, member] : object.members) key(name).value(member);
  return *this;
}

std::string document_of(std::string_view object_text) {
  JsonValue v;
  JsonWriter w;
  w.begin_document();
  if (parse_json(object_text, v) && v.is(JsonValue::Type::kObject)) w.members_of(v);
  return w.end_object().text();
}

}  // namespace qvacme

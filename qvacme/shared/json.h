// SPDX-License-Identifier: Apache-2.0
// qvacme's one JSON reader and one JSON writer: for the texts exchanged
// with the library, the files kept in the storage directory and the --json
// documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvacme {

// The version of the documents --json prints, their "format" member. It
// changes only when a member listed as stable changes its meaning or goes.
inline constexpr int kDocumentFormat = 1;

// A parsed JSON value. Strings are decoded; a number keeps its text.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  std::string text;  // a string's contents, a number's text, "true" or "false"
  std::vector<JsonValue> items;                              // an array's elements
  std::vector<std::pair<std::string, JsonValue>> members;  // an object's, in order

  bool is(Type t) const { return type == t; }
  // The value of the first member named key, or nullptr (also when this is
  // not an object).
  const JsonValue* find(std::string_view key) const;
  // The member as a string, or fallback when it is missing or not a string.
  std::string string_or(std::string_view key, const std::string& fallback = "") const;
};

// Parses text as exactly one JSON value (white space around it allowed).
// False for anything else, nesting deeper than 32 levels included.
bool parse_json(std::string_view text, JsonValue& out);

// Builds a JSON text. Members and elements are separated automatically;
// pretty output puts one member or element on a line, indented by two
// spaces per level, for files people read.
class JsonWriter {
 public:
  explicit JsonWriter(bool pretty = false) : pretty_(pretty) {}

  JsonWriter& begin_object();
  // Opens a --json document: an object whose first member is "format".
  JsonWriter& begin_document();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the open object.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(long long value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A member holding a list of strings.
  JsonWriter& strings(std::string_view name, const std::vector<std::string>& list);
  // A parsed value written again as it was, numbers with their own text.
  JsonWriter& value(const JsonValue& v);
  // The members of a parsed object, into the object open here.
  JsonWriter& members_of(const JsonValue& object);

  const std::string& text() const { return out_; }
  // The text written since the last take, which is then forgotten; what is
  // open stays open, so a long array can be printed as it is written.
  std::string take() { return std::exchange(out_, std::string()); }

 private:
  void before_value();
  void close(char c);
  void newline();

  bool pretty_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// The members of the JSON object text (one of the library's documents) as
// a --json document, "format" first; an object of no members for anything else.
std::string document_of(std::string_view object_text);

// text as a JSON string, quotes included, every control character escaped
// and each byte that is not UTF-8 written as U+FFFD.
std::string json_string(std::string_view text);

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// qvacme's JSON reader over what it reads back or is answered: any JSON
// text (first byte 0 mod 4), the settings of qvacme.json (1), a renewal
// record, renewal.json (2), and the lines of events.log (3). Every string
// the reader gives is valid UTF-8, what qvacme writes from what it read is
// JSON a strict reader takes and reads back the same, and a refusal is one
// line as it is printed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/json.h"
#include "shared/text.h"
#include "storage/events_log.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "utf8_check.h"

namespace {

using qvacme::JsonValue;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_text(const std::string& text) { check(qvfuzz::valid_utf8(text)); }

void check_line(const std::string& text) { check(qvfuzz::valid_utf8(text) && qvfuzz::one_line(text)); }

void write(qvacme::JsonWriter& w, const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::kNull: w.null(); break;
    case JsonValue::Type::kBool: w.boolean(v.text == "true"); break;
    case JsonValue::Type::kNumber: w.string(v.text); break;  // its text, as a string
    case JsonValue::Type::kString: w.string(v.text); break;
    case JsonValue::Type::kArray:
      w.begin_array();
      for (const auto& item : v.items) write(w, item);
      w.end_array();
      break;
    case JsonValue::Type::kObject:
      w.begin_object();
      for (const auto& [key, member] : v.members) write(w.key(key), member);
      w.end_object();
      break;
  }
}

// Every decoded text valid UTF-8, member names included.
void check_value(const JsonValue& v) {
  check_text(v.text);
  for (const auto& item : v.items) check_value(item);
  for (const auto& [key, member] : v.members) {
    check_text(key);
    check_value(member);
  }
}

void any_json(const std::string& text) {
  JsonValue v;
  if (!qvacme::parse_json(text, v)) return;
  check_value(v);
  for (bool pretty : {false, true}) {
    qvacme::JsonWriter w(pretty);
    write(w, v);
    check(qvfuzz::valid_json(w.text()));
    JsonValue back;
    check(qvacme::parse_json(w.text(), back));
    qvacme::JsonWriter again(pretty);
    write(again, back);
    check(again.text() == w.text());
  }
}

void settings(const std::string& text) {
  const std::string dir = "/nonexistent/qvacme-fuzz";
  std::string why;
  const auto options = qvacme::settings_from_text(text, dir, why);
  if (!options) {
    // A refusal quotes the value as the file holds it; it is escaped where
    // it is printed, and that is one line.
    check(!why.empty());
    check_line(qvacme::printable(why));
    return;
  }
  const std::string written = qvacme::settings_json(*options);
  check(qvfuzz::valid_json(written) && qvfuzz::valid_utf8(written));
  const auto back = qvacme::settings_from_text(written, dir, why);
  check(back.has_value());
  check(qvacme::settings_json(*back) == written);
}

void renewal_record(const std::string& text) {
  qvacme::RenewalState state;
  if (!qvacme::renewal_state_from_text(text, state)) return;
  for (bool pretty : {false, true}) {
    const std::string written = qvacme::renewal_state_json(state, pretty);
    check(qvfuzz::valid_json(written) && qvfuzz::valid_utf8(written));
    qvacme::RenewalState back;
    check(qvacme::renewal_state_from_text(written, back));
    check(qvacme::renewal_state_json(back, pretty) == written);
  }
}

void event_lines(const std::string& text) {
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    qvacme::CertificateEvent e;
    if (qvacme::parse_event_line(std::string_view(text).substr(at, nl - at), e)) {
      const std::string line = qvacme::event_line(e);
      check(!line.empty() && line.back() == '\n');
      const std::string json = line.substr(0, line.size() - 1);
      check_line(json);
      check(qvfuzz::valid_json(json));
      check_text(qvacme::event_text(e));
      qvacme::CertificateEvent back;
      check(qvacme::parse_event_line(json, back) && qvacme::event_line(back) == line);
    }
    at = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: any_json(text); break;
    case 1: settings(text); break;
    case 2: renewal_record(text); break;
    default: event_lines(text); break;
  }
  return 0;
}

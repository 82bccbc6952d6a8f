// SPDX-License-Identifier: Apache-2.0
#include "storage/events_log.h"

#include <sys/stat.h>

#include <cerrno>

#include "shared/text.h"
#include "shared/utc_time.h"
#include "storage/files.h"

namespace qvacme {
namespace {

void write_optional(JsonWriter& w, const char* key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}

// The member as a string; nullopt when it is missing, null or no string.
std::optional<std::string> optional_string(const JsonValue& doc, std::string_view key) {
  const JsonValue* v = doc.find(key);
  if (!v || !v->is(JsonValue::Type::kString)) return std::nullopt;
  return v->text;
}

// The events in the lines of text; the first is passed over when text may
// begin within it.
void read_lines(std::string_view text, bool from_start, std::vector<CertificateEvent>& into) {
  size_t at = 0;
  if (!from_start) {
    const size_t nl = text.find('\n');
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    CertificateEvent e;
    if (parse_event_line(text.substr(at, nl - at), e)) into.push_back(std::move(e));
    at = nl + 1;
  }
}

}  // namespace

void write_event_json(JsonWriter& w, const CertificateEvent& e) {
  w.begin_object().key("time").string(utc_seconds(e.time));
  w.key("outcome").string(e.outcome).key("reason").string(e.reason);
  write_optional(w, "old_serial", e.old_serial);
  write_optional(w, "new_serial", e.new_serial);
  write_optional(w, "not_after", e.not_after ? std::optional<std::string>(utc_seconds(e.not_after)) : std::nullopt);
  write_optional(w, "problem_type", e.problem_type);
  w.key("deploy").string(e.deploy).end_object();
}

std::string event_line(const CertificateEvent& event) {
  CertificateEvent kept = event;
  kept.reason = cut_on_a_character(event.reason, kMaxEventReason);
  JsonWriter w;
  write_event_json(w, kept);
  return w.text() + "\n";
}

bool parse_event_line(std::string_view line, CertificateEvent& out) {
  JsonValue doc;
  if (!parse_json(line, doc) || !doc.is(JsonValue::Type::kObject)) return false;
  CertificateEvent e;
  if (!parse_utc(doc.string_or("time"), e.time)) return false;
  e.outcome = doc.string_or("outcome");
  if (e.outcome.empty()) return false;
  e.reason = doc.string_or("reason");
  e.old_serial = optional_string(doc, "old_serial");
  e.new_serial = optional_string(doc, "new_serial");
  if (!parse_utc(doc.string_or("not_after"), e.not_after)) e.not_after = 0;
  e.problem_type = optional_string(doc, "problem_type");
  e.deploy = doc.string_or("deploy", "none");
  out = std::move(e);
  return true;
}

std::string append_event(const std::string& dir, const CertificateEvent& event, bool lock_held) {
  return append_lines(dir + "/" + kEventsFile, event_line(event), lock_held ? kEventsLogBound : 0);
}

std::vector<CertificateEvent> last_events(const std::string& dir, size_t count, std::string& why) {
  why.clear();
  const std::string current = dir + "/" + kEventsFile;
  std::vector<CertificateEvent> events;
  // The newer file first; the older one only when the newer is read whole
  // and holds too few. A missing one holds none (a rotation under way).
  for (const std::string& path : {current, current + ".1"}) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    bool from_start = false;
    const auto tail = read_trusted_tail(path, kEventsTail, why, from_start);
    if (!tail) break;
    std::vector<CertificateEvent> read;
    read_lines(*tail, from_start, read);
    events.insert(events.begin(), read.begin(), read.end());
    if (events.size() >= count || !from_start) break;
  }
  if (events.size() > count) events.erase(events.begin(), events.end() - static_cast<long>(count));
  return events;
}

std::string event_text(const CertificateEvent& e) {
  return utc_minutes(e.time) + " " + e.outcome + (e.reason.empty() ? "" : ": " + e.reason);
}

}  // namespace qvacme

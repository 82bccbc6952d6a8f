// SPDX-License-Identifier: Apache-2.0
// The history of one storage directory's certificate, DIR/events.log: one
// JSON line for each run of issue or renew that worked on it, appended whole,
// bounded in size by qvacme itself, and read back from its end for show.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace qvacme {

constexpr char kEventsFile[] = "events.log";
// The size events.log may reach before it becomes events.log.1, replacing
// the one before: at a few hundred bytes a line, some eight hundred runs, a
// year of a timer twice a day, in at most twice this on disk.
constexpr size_t kEventsLogBound = 256 * 1024;
// Of a longer reason the line keeps this many bytes, "..." included, cut on
// a character.
constexpr size_t kMaxEventReason = 2048;
// What show reads of each file's end: room for more than kEventsShown
// lines whose reasons are as long as they get and escaped byte by byte (six
// times as long).
constexpr size_t kEventsTail = 96 * 1024;
// The events show prints for a directory.
constexpr size_t kEventsShown = 5;

struct CertificateEvent {
  std::time_t time = 0;
  std::string outcome;  // "issued", "renewed", "not due", "skipped", "failed"
  std::string reason;   // the decision, or the failure's reason
  // The serial numbers (as CertificateFacts::serial) of the certificate
  // stored before the run and of the one it stored; nullopt for none.
  std::optional<std::string> old_serial;
  std::optional<std::string> new_serial;
  std::time_t not_after = 0;  // of the certificate stored after the run; 0 when none
  std::optional<std::string> problem_type;  // the authority's, for a failure it answered
  std::string deploy = "none";              // the deploy hook in this run: "ok", "failed", "none"
};

// The event as one JSON object, the form of a line and of show --json:
// {"time","outcome","reason","old_serial","new_serial","not_after",
// "problem_type","deploy"}, null for what there is none of.
void write_event_json(JsonWriter& w, const CertificateEvent& event);
// The line for events.log, newline included; the reason cut to
// kMaxEventReason bytes.
std::string event_line(const CertificateEvent& event);
// Reads one line (without its newline) back; false for anything but an
// object with a readable "time" and an "outcome". Members it does not know
// are passed over.
bool parse_event_line(std::string_view line, CertificateEvent& out);

// Appends the event to dir/events.log. lock_held: the caller holds dir's
// StorageLock, and the file may become events.log.1 first when the line
// would take it past kEventsLogBound; without the lock it is only
// appended to. "" or the reason.
std::string append_event(const std::string& dir, const CertificateEvent& event, bool lock_held);

// The last count events of dir, oldest first, from the end of events.log
// and, when that holds fewer, of events.log.1; lines that cannot be read
// (cut, not JSON, not an event) are passed over. Missing files hold none.
// why: a file that is there but not to be trusted or read, else "".
std::vector<CertificateEvent> last_events(const std::string& dir, size_t count, std::string& why);

// "2027-01-31T10:12Z renewed: forced with --force", for show's text form
// (not yet escaped).
std::string event_text(const CertificateEvent& event);

}  // namespace qvacme

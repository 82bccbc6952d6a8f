// SPDX-License-Identifier: Apache-2.0
#include "acme/validate.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "acme/client.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "acme/jws.h"
#include "acme/persist_record.h"
#include "acme/problem.h"
#include "acme/response.h"
#include "acme/sleep.h"
#include "base/text.h"

namespace quivarel {
namespace {

constexpr int kAuthzPolls = 30;
constexpr unsigned kAuthzPollSleep = 3;
constexpr unsigned kAuthzPollCeilingMs = kAuthzPollSleep * 1000;

// The raw text of the first "detail" string in an invalid authorization.
void report_detail(const char *body) {
  static const char kMarker[] = "\"detail\":\"";
  const char *start = std::strstr(body, kMarker);
  if (!start) return;
  start += sizeof kMarker - 1;
  const char *end = std::strchr(start, '"');
  if (!end) return;
  acme_set_error("authorization invalid: %s",
                 one_line(std::string_view(start, (std::size_t)(end - start)), kErrorSize).c_str());
}

// Keeps the problem document of the invalid authorization's failed
// challenge for the host.
void keep_challenge_error(const JsonDoc<512> &doc) {
  int arr = doc.find("challenges");
  if (arr < 0 || doc.type(arr) != JSON_ARRAY) return;
  for (int e = doc.next_child(arr, arr); e >= 0; e = doc.next_child(arr, e)) {
    int error = doc.type(e) == JSON_OBJECT ? doc.find("error", e) : -1;
    if (error >= 0 && doc.type(error) == JSON_OBJECT) {
      note_problem_document(doc.text(error));
      return;
    }
  }
}

int answer_challenges() {
  for (int i = 0; i < g.authz_count; i++) {
    const acme_authz &a = g.authz[i];
    if (text_is(a.status, "valid") || !a.challenge_url[0]) continue;
    Response r;
    // A name proved by its ancestor's record says which ancestor.
    char answer[600] = "{}";
    if (a.ancestor) {
      JsonWriter w(answer);
      w.raw("{\"ancestorDomain\":").str(g.ancestor_domain).raw("}");
      if (!w.whole("challenge answer")) return -1;
    }
    if (jws_post(a.challenge_url, answer, kKidForm, r.get()) != 0) return -1;
    if (r->status != 200) {
      acme_set_error("challenge respond HTTP %d: %.300s", r->status, r.quoted_body().c_str());
      return -1;
    }
  }
  return 0;
}

int wait_for(acme_authz &a) {
  char status[32] = "pending";
  for (int budget = kAuthzPolls; budget > 0; budget--) {
    if (poll_pause(kAuthzPollSleep, "the authorizations") != 0) return -1;
    if (poll_authz_status(a.authz_url, status) != 0) return -1;
    if (text_is(status, "valid") || text_is(status, "invalid")) break;
  }
  copy_text(a.status, status);
  if (text_is(a.status, "valid")) return 0;
  if (!g_err[0]) acme_set_error("authorization for %s ended: %s", a.domain, status);
  return -1;
}

bool undecided(const char *status) {
  return std::strcmp(status, "valid") != 0 && std::strcmp(status, "invalid") != 0;
}

// The end of a wait that did not end "valid".
// An authority says a persistent record has expired with persistExpired, or
// with the unauthorized it may send instead; the latter is read so only when
// the persistUntil this order gave has passed, since it has other causes.
void report_persist_expired(const JsonDoc<512> &doc) {
  if (!g.persist) return;
  const std::string_view type = problem_type();
  const bool past = g.persist_until > 0 && g.persist_until <= static_cast<int64_t>(std::time(nullptr));
  if (type != "urn:ietf:params:acme:error:persistExpired" &&
      !(type == "urn:ietf:params:acme:error:unauthorized" && past))
    return;
  const int id = doc.find("identifier");
  const int v = id >= 0 ? doc.find("value", id) : -1;
  const std::string name = one_line(v >= 0 ? doc.text(v) : std::string_view("?"), 253);
  char when[40] = "as published";
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(g.persist_until);
  if (g.persist_until > 0 && gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  acme_set_error("the %s record for %s has expired (persistUntil %s)", kPersistChallenge, name.c_str(), when);
}

int authorization_failed(acme_authz &a, const char (&status)[32]) {
  copy_text(a.status, status);
  if (!g_err[0]) acme_set_error("authorization for %s ended: %s", a.domain, status);
  return -1;
}

// The order speaks for all its authorizations at once: "ready" once every
// one is valid ("processing" and "valid" come later still), "pending" while
// one is not decided, "invalid" once one failed.
enum class OrderSays { kAllValid, kPending, kOther };

int poll_order(OrderSays &says) {
  Response r;
  if (fetch_document(g.order_url, "order poll", r.get()) != 0) return -1;
  char status[32] = "";
  JsonDoc<512> doc;
  if (doc.parse(r->body) > 1) doc.copy("status", status);
  says = text_is(status, "ready") || text_is(status, "processing") || text_is(status, "valid") ? OrderSays::kAllValid
         : text_is(status, "pending")                                                          ? OrderSays::kPending
                                                                                               : OrderSays::kOther;
  return 0;
}

// Waits for every authorization not yet valid, in rounds whose pauses grow
// to the fixed one (adaptive_pause_ms), at most kAuthzPolls rounds. Each
// round asks the order, one request whatever the number of names, while it
// says "pending"; when it says all are valid, so is each. When it says
// anything else (one failed, say) and in the last round, the undecided
// authorizations are fetched themselves, to learn which one failed and
// why, and from then on in every round: the first that is "invalid" ends
// the wait, each is marked "valid" as soon as it is.
int wait_for_all() {
  struct Waiting {
    acme_authz *a;
    char status[32];
  } waiting[kMaxAuthz];
  int count = 0;
  for (int i = 0; i < g.authz_count && count < kMaxAuthz; i++)
    if (!text_is(g.authz[i].status, "valid")) waiting[count++] = {&g.authz[i], "pending"};
  if (count == 0) return 0;
  bool ask_order = g.order_url[0] != '\0';
  long long retry_after = -1;
  for (int round = 0; round < kAuthzPolls; round++) {
    if (poll_pause_ms(adaptive_pause_ms(round, kAuthzPollCeilingMs, retry_after), "the authorizations") != 0)
      return -1;
    retry_after = -1;
    if (ask_order) {
      OrderSays says;
      if (poll_order(says) != 0) return -1;
      retry_after = last_retry_after();
      if (says == OrderSays::kAllValid) {
        for (int k = 0; k < count; k++) copy_text(waiting[k].a->status, "valid");
        return 0;
      }
      if (says == OrderSays::kPending && round + 1 < kAuthzPolls) continue;
      ask_order = false;
    }
    bool open = false;
    for (int k = 0; k < count; k++) {
      Waiting &w = waiting[k];
      if (!undecided(w.status)) continue;
      if (poll_authz_status(w.a->authz_url, w.status) != 0) return -1;
      if (last_retry_after() > retry_after) retry_after = last_retry_after();
      if (text_is(w.status, "invalid")) return authorization_failed(*w.a, w.status);
      if (text_is(w.status, "valid")) copy_text(w.a->status, w.status);
      open |= undecided(w.status);
    }
    if (!open) break;
  }
  for (int k = 0; k < count; k++)
    if (!text_is(waiting[k].status, "valid")) return authorization_failed(*waiting[k].a, waiting[k].status);
  return 0;
}

}  // namespace

int poll_authz_status(const char *authz_url, char (&status)[32]) {
  Response r;
  if (fetch_document(authz_url, "authz poll", r.get()) != 0) return -1;
  JsonDoc<512> doc;
  if (doc.parse(r->body) > 1) doc.copy("status", status);
  if (text_is(status, "invalid")) {
    report_detail(r->body);
    keep_challenge_error(doc);
    report_persist_expired(doc);
  }
  return 0;
}

int client_validate() {
  clear_error();
  if (!text_is(g.state, "ordered")) {
    acme_set_error("no active order");
    return -1;
  }
  if (answer_challenges() != 0) return -1;
  if (g_speed.adaptive_poll) {
    if (wait_for_all() != 0) return -1;
    set_state("validated");
    return 0;
  }
  for (int i = 0; i < g.authz_count; i++) {
    if (text_is(g.authz[i].status, "valid")) continue;
    if (wait_for(g.authz[i]) != 0) return -1;
  }
  set_state("validated");
  return 0;
}

}  // namespace quivarel

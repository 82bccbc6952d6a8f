// SPDX-License-Identifier: Apache-2.0
#include "acme/problem.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/decimal.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/timestamps.h"

namespace quivarel {
namespace {

constexpr int kMaxSubproblems = 8;

struct Subproblem {
  char type[128];
  char detail[512];
  char id_type[32];
  char id_value[256];
};

struct Problem {
  bool kept;
  int32_t status;
  char type[128];
  char detail[1024];
  int subproblem_count;
  Subproblem sub[kMaxSubproblems];
  int64_t retry_after;
};

Problem g_problem;

// Every stored text may come back with each byte escaped as \u00XX, so the
// output has room for six times the fields and the fixed text around them.
char g_problem_out[65536];

// A string member of object, cut to the field; other kinds of value count
// as absent.
template <int N, std::size_t W>
void copy_string(const JsonDoc<N> &doc, std::string_view key, char (&dst)[W], int object) {
  int v = doc.find(key, object);
  copy_json_text(dst, v >= 0 && doc.type(v) == JSON_STRING ? doc.text(v) : std::string_view());
}

// A small non-negative integer member, 0 when absent or not a number.
template <int N>
int32_t small_number(const JsonDoc<N> &doc, std::string_view key) {
  int v = doc.find(key);
  if (v < 0 || doc.type(v) != JSON_PRIMITIVE) return 0;
  uint64_t n = 0;
  return read_decimal(doc.text(v), 999999, &n) ? static_cast<int32_t>(n) : 0;
}

// Reads the members of a problem document into g_problem; a text that is no
// JSON object leaves them empty.
template <int N>
void read_document(JsonDoc<N> &doc, std::string_view text) {
  // A long list of subproblems must not cost the type and the detail.
  if (doc.parse_growing(text.data(), text.size()) < 1 || doc.type(0) != JSON_OBJECT) return;
  copy_string(doc, "type", g_problem.type, 0);
  copy_string(doc, "detail", g_problem.detail, 0);
  int arr = doc.find("subproblems");
  if (arr < 0 || doc.type(arr) != JSON_ARRAY) return;
  for (int e = doc.next_child(arr, arr); e >= 0 && g_problem.subproblem_count < kMaxSubproblems;
       e = doc.next_child(arr, e)) {
    if (doc.type(e) != JSON_OBJECT) continue;
    Subproblem &s = g_problem.sub[g_problem.subproblem_count++];
    copy_string(doc, "type", s.type, e);
    copy_string(doc, "detail", s.detail, e);
    int id = doc.find("identifier", e);
    if (id >= 0 && doc.type(id) == JSON_OBJECT) {
      copy_string(doc, "type", s.id_type, id);
      copy_string(doc, "value", s.id_value, id);
    }
  }
}

}  // namespace

void clear_problem() { std::memset(&g_problem, 0, sizeof g_problem); }

void note_answer(const acme_http_response &r, const ResponseExtras &extras) {
  clear_problem();
  if (r.status < 400) return;
  g_problem.kept = true;
  g_problem.status = r.status;
  g_problem.retry_after = retry_after_seconds(extras.retry_after, (int64_t)wall_now());
  if (r.body) {
    JsonDoc<1024> doc;
    read_document(doc, std::string_view(r.body, strnlen(r.body, (std::size_t)r.body_len)));
  }
}

void note_problem_document(std::string_view json_object) {
  clear_problem();
  JsonDoc<1024> doc;
  read_document(doc, json_object);
  g_problem.kept = true;
  g_problem.status = small_number(doc, "status");
}

const char *problem_type() { return g_problem.type; }

const char *problem_to_json() {
  JsonWriter w(g_problem_out);
  if (!g_problem.kept) {
    w.raw("{}");
    return g_problem_out;
  }
  char number[24];
  std::snprintf(number, sizeof number, "%d", (int)g_problem.status);
  w.raw("{\"status\":").raw(number);
  w.raw(",\"type\":").str(g_problem.type).raw(",\"detail\":").str(g_problem.detail);
  w.raw(",\"subproblems\":[");
  for (int i = 0; i < g_problem.subproblem_count; i++) {
    const Subproblem &s = g_problem.sub[i];
    if (i) w.raw(",");
    w.raw("{\"type\":").str(s.type).raw(",\"detail\":").str(s.detail);
    w.raw(",\"identifier\":{\"type\":").str(s.id_type).raw(",\"value\":").str(s.id_value);
    w.raw("}}");
  }
  std::snprintf(number, sizeof number, "%lld", (long long)g_problem.retry_after);
  w.raw("],\"retry_after\":").raw(number).raw("}");
  w.whole("problem document");
  return g_problem_out;
}

}  // namespace quivarel

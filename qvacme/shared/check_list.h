// SPDX-License-Identifier: Apache-2.0
// The lines of qvacme check, one per check, as the checks of the storage
// side, the DNS providers and the commands add them.
#pragma once

#include <string>
#include <vector>

namespace qvacme {

struct CheckLine {
  std::string check;   // "settings", "storage", "trust anchors", "dns hook", "caa a.test", ...
  std::string status;  // "ok", "warning" (works, but not for long), "problem" or "skipped" (could not be told)
  std::string detail;  // one line
};

class CheckList {
 public:
  void ok(const std::string& check, const std::string& detail) { add(check, "ok", detail); }
  void problem(const std::string& check, const std::string& detail) { add(check, "problem", detail); }
  void skipped(const std::string& check, const std::string& detail) { add(check, "skipped", detail); }
  void warning(const std::string& check, const std::string& detail) { add(check, "warning", detail); }
  const std::vector<CheckLine>& lines() const { return lines_; }
  bool failed() const;
  // "CHECK: DETAIL" of the first problem, or "".
  std::string first_problem() const;

 private:
  void add(const std::string& check, const char* status, const std::string& detail) {
    lines_.push_back(CheckLine{check, status, detail});
  }
  std::vector<CheckLine> lines_;
};

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// The Prometheus text exposition format, version 0.0.4: metric families,
// each with its HELP and TYPE lines once and then all of its samples.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvacme {

// text as a label value, without the quotes around it: backslash, double
// quote and line feed escaped as the format says (\\, \", \n), and each
// byte that is not UTF-8 written as U+FFFD, since a label value must be
// UTF-8 (the same replacement as in qvacme's JSON). Every other character
// stays as it is. A text with such bytes gets " [sha256:" and the first 16
// hex digits of the SHA-256 of its bytes "]" after it, so two texts that
// differ only there (two directories' names) never give the same series.
std::string prometheus_label_value(std::string_view text);

// text as a HELP line's docstring: backslash and line feed escaped.
std::string prometheus_help_text(std::string_view text);

using PrometheusLabels = std::vector<std::pair<std::string_view, std::string>>;

// Writes families one after the other; a sample belongs to the family
// begun last. Names of metrics and labels are the caller's constants.
class PrometheusWriter {
 public:
  // "# HELP name help" and "# TYPE name type" (gauge, counter, ...).
  PrometheusWriter& family(std::string_view name, std::string_view type, std::string_view help);
  // name{label="value",...} value
  PrometheusWriter& sample(const PrometheusLabels& labels, long long value);

  // The text so far; every line ends with a line feed.
  const std::string& text() const { return out_; }
  // The text written since the last take, which is then forgotten: the
  // family begun last goes on.
  std::string take() { return std::exchange(out_, std::string()); }

 private:
  std::string out_;
  std::string name_;  // of the family begun last
};

}  // namespace qvacme

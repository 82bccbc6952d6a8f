// SPDX-License-Identifier: Apache-2.0
#include "shared/prometheus.h"

#include <mbedtls/sha256.h>

#include "shared/text.h"

namespace qvacme {
namespace {

// text with each byte that is not UTF-8 as U+FFFD, and each character of
// special after a backslash, a line feed as \n.
std::string escaped(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t n = utf8_sequence(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1 && special.find(text[i]) != std::string_view::npos) {
      out += '\\';
      out += text[i] == '\n' ? 'n' : text[i];
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

bool all_utf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0, n; i < text.size(); i += n)
    if ((n = utf8_sequence(text, i, cp)) == 0) return false;
  return true;
}

}  // namespace

std::string prometheus_label_value(std::string_view text) {
  std::string out = escaped(text, "\\\"\n");
  if (all_utf8(text)) return out;
  unsigned char digest[32];
  static const char hex[] = "0123456789abcdef";
  out += " [sha256:";
  if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, 0) != 0) {
    out += "unknown]";
    return out;
  }
  for (int i = 0; i < 8; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out + "]";
}

std::string prometheus_help_text(std::string_view text) { return escaped(text, "\\\n"); }

PrometheusWriter& PrometheusWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  name_ = name;
  out_.append("# HELP ").append(name).append(" ").append(prometheus_help_text(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  return *this;
}

PrometheusWriter& PrometheusWriter::sample(const PrometheusLabels& labels, long long value) {
  out_ += name_;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i) out_ += ',';
      out_.append(labels[i].first).append("=\"").append(prometheus_label_value(labels[i].second)).append("\"");
    }
    out_ += '}';
  }
  out_.append(" ").append(std::to_string(value)).append("\n");
  return *this;
}

}  // namespace qvacme

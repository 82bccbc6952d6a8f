// SPDX-License-Identifier: Apache-2.0
// The metrics text: the exposition format's escaping, its families, and
// what qvacme writes of a certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/certificate_metrics.h"
#include "shared/prometheus.h"
#include "support/temp_dir.h"

namespace {

// The first 16 hex digits of text's SHA-256, as openssl computes it.
std::string sha256_16(const std::string& text) {
  qvtest::TempDir dir;
  qvtest::write_file(dir.file("t"), text);
  FILE* p = popen(("openssl dgst -sha256 -r '" + dir.file("t") + "'").c_str(), "r");
  char line[128] = {0};
  if (!p || !std::fgets(line, sizeof line, p)) return "?";
  pclose(p);
  return std::string(line, 16);
}

TEST(QvacmePrometheus, EscapesLabelValuesAndHelpTexts) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string label;  // as prometheus_label_value writes it
    std::string help;   // as prometheus_help_text writes it
  } cases[] = {
      {"", "", ""},
      {"/var/lib/qvacme/a.test", "/var/lib/qvacme/a.test", "/var/lib/qvacme/a.test"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"line\nnext", "line\\nnext", "line\\nnext"},
      // A backslash and an n are not a line feed.
      {"\\n", "\\\\n", "\\\\n"},
      {"tab\tcr\r", "tab\tcr\r", "tab\tcr\r"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
      // Each byte that is not UTF-8 becomes one U+FFFD (stray, cut, overlong,
      // a surrogate), and a label with one names the SHA-256 of the bytes.
      {"\xff\xfe", fffd + fffd + " [sha256:" + sha256_16("\xff\xfe") + "]", fffd + fffd},
      {"euro \xE2\x82", "euro " + fffd + fffd + " [sha256:" + sha256_16("euro \xE2\x82") + "]", "euro " + fffd + fffd},
      {"\xC0\xAF", fffd + fffd + " [sha256:" + sha256_16("\xC0\xAF") + "]", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd + " [sha256:" + sha256_16("\xED\xA0\x80") + "]", fffd + fffd + fffd},
      {"\xff\"\n", fffd + "\\\"\\n [sha256:" + sha256_16("\xff\"\n") + "]", fffd + "\"\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvacme::prometheus_label_value(c.text), c.label) << c.text;
    EXPECT_EQ(qvacme::prometheus_help_text(c.text), c.help) << c.text;
  }
  // Two directories whose names differ only in bytes that are not UTF-8.
  EXPECT_NE(qvacme::prometheus_label_value("/var/lib/qvacme/\xff"),
            qvacme::prometheus_label_value("/var/lib/qvacme/\xfe"));
}

TEST(QvacmePrometheus, WritesEachFamilyWithItsSamples) {
  qvacme::PrometheusWriter w;
  w.family("a_seconds", "gauge", "First \\ family\nof two");
  w.sample({{"x", "1"}, {"y", "q\""}}, 5).sample({{"x", ""}, {"y", ""}}, -1);
  w.family("b", "gauge", "Second").sample({}, 1700000000);
  EXPECT_EQ(w.text(),
            "# HELP a_seconds First \\\\ family\\nof two\n"
            "# TYPE a_seconds gauge\n"
            "a_seconds{x=\"1\",y=\"q\\\"\"} 5\n"
            "a_seconds{x=\"\",y=\"\"} -1\n"
            "# HELP b Second\n"
            "# TYPE b gauge\n"
            "b 1700000000\n");
}

// The same certificate is the same series whatever order its names were given in.
TEST(QvacmeMetrics, LabelNameIsTheFirstInAStableOrder) {
  const struct {
    std::vector<std::string> names;
    std::string label;
  } cases[] = {
      {{}, ""},
      {{"b.test", "a.test"}, "a.test"},
      {{"a.test", "b.test"}, "a.test"},
      {{"*.a.test", "a.test"}, "a.test"},
      {{"*.b.test", "c.test"}, "*.b.test"},
      {{"WWW.Example.ORG", "x.example.org"}, "www.example.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::label_name(c.names), c.label) << ::testing::PrintToString(c.names);
}

TEST(QvacmeMetrics, AuthorityIsTheDirectoryUrlsHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org"},
      {"https://127.0.0.1:14000/dir", "127.0.0.1:14000"},
      {"https://[::1]:14000/dir", "[::1]:14000"},
      {"HTTPS://CA.Example/dir", "ca.example"},
      {"https://ca.test", "ca.test"},
      {"https://ca.test?x=/y", "ca.test"},
      {"http://ca.test#dir", "ca.test"},
      // User information may hold a password: never a label.
      {"https://ops:secret@ca.test/dir", "ca.test"},
      {"https://a@b@ca.test/dir", "ca.test"},
      {"ca.test/dir", ""},
      {"ftp://ca.test/dir", ""},
      {"", ""},
  };
  for (const auto& [url, authority] : cases) EXPECT_EQ(qvacme::authority_of(url), authority) << url;
}

// The samples of one family, by their label text.
std::map<std::string, std::string> samples_of(const std::string& text, const std::string& family) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(family + "{", 0) != 0 && line.rfind(family + " ", 0) != 0) continue;
    const size_t space = line.rfind(' ');
    out[line.substr(family.size(), space - family.size())] = line.substr(space + 1);
  }
  return out;
}

TEST(QvacmeMetrics, OneFamilyPerFactAndNoSampleForWhatIsNotKnown) {
  qvacme::CertificateMetrics known;
  known.storage = "/srv/qvacme/a";
  known.name = "a.test";
  known.authority = "ca.test";
  known.profile = "shortlived";
  known.readable = true;
  known.expiry = 1800000000;
  known.window_start = 1790000000;
  known.window_end = 1790086400;
  known.renew_at = 1790040000;
  known.last_success = 1780000000;
  known.consecutive_failures = 2;
  known.next_attempt = 1780000600;
  known.paused = false;
  known.deploy_pending = true;
  // A directory whose record an older qvacme wrote, without the profile and
  // without the moment of its last success, and no window.
  qvacme::CertificateMetrics older;
  older.storage = "/srv/qvacme/b\"\n";
  older.name = "b.test";
  older.authority = "ca.test";
  older.readable = true;
  older.expiry = 1800000000;
  older.renew_at = 1795000000;
  older.consecutive_failures = 0;
  older.paused = false;
  older.deploy_pending = false;
  // One that could not be read at all.
  qvacme::CertificateMetrics unreadable;
  unreadable.storage = "/srv/qvacme/c";

  const std::string text = qvacme::certificate_metrics_text({known, older, unreadable}, 1785000000);
  const std::string a = "{storage=\"/srv/qvacme/a\",name=\"a.test\",authority=\"ca.test\",profile=\"shortlived\"}";
  const std::string b = "{storage=\"/srv/qvacme/b\\\"\\n\",name=\"b.test\",authority=\"ca.test\",profile=\"\"}";
  const std::string c = "{storage=\"/srv/qvacme/c\",name=\"\",authority=\"\",profile=\"\"}";
  using Samples = std::map<std::string, std::string>;
  const std::pair<const char*, Samples> families[] = {
      {"qvacme_certificate_readable", {{a, "1"}, {b, "1"}, {c, "0"}}},
      {"qvacme_certificate_expiry_timestamp_seconds", {{a, "1800000000"}, {b, "1800000000"}}},
      {"qvacme_renewal_window_start_timestamp_seconds", {{a, "1790000000"}}},
      {"qvacme_renewal_window_end_timestamp_seconds", {{a, "1790086400"}}},
      {"qvacme_renewal_due_timestamp_seconds", {{a, "1790040000"}, {b, "1795000000"}}},
      {"qvacme_renewal_last_success_timestamp_seconds", {{a, "1780000000"}}},
      {"qvacme_renewal_consecutive_failures", {{a, "2"}, {b, "0"}}},
      {"qvacme_renewal_next_attempt_timestamp_seconds", {{a, "1780000600"}}},
      {"qvacme_renewal_paused", {{a, "0"}, {b, "0"}}},
      {"qvacme_deploy_pending", {{a, "1"}, {b, "0"}}},
      {"qvacme_scan_timestamp_seconds", {{"", "1785000000"}}},
  };
  std::set<std::string> named;
  for (const auto& [family, samples] : families) {
    named.insert(family);
    EXPECT_EQ(samples_of(text, family), samples) << family;
  }

  // Each family once, HELP then TYPE gauge, then its samples and nothing
  // else until the next; every family is one of the above.
  std::istringstream lines(text);
  std::set<std::string> seen;
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      current = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(current).second) << current << " twice";
      EXPECT_TRUE(named.count(current)) << current;
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, "# TYPE " + current + " gauge");
      continue;
    }
    ASSERT_FALSE(current.empty()) << line;
    EXPECT_TRUE(line.rfind(current + "{", 0) == 0 || line.rfind(current + " ", 0) == 0) << line;
  }
  EXPECT_EQ(seen, named);
  EXPECT_EQ(text.back(), '\n');

  // No certificate at all: the families and the scan alone.
  const std::string empty = qvacme::certificate_metrics_text({}, 1785000000);
  EXPECT_EQ(samples_of(empty, "qvacme_certificate_readable"), Samples{});
  EXPECT_NE(empty.find("\nqvacme_scan_timestamp_seconds 1785000000\n"), std::string::npos) << empty;
}

}  // namespace

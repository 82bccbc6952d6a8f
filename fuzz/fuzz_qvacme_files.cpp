// SPDX-License-Identifier: Apache-2.0
// qvacme's readers of the NAME=VALUE files a user hands it: the
// credentials file of a DNS provider (first byte even) and a --hook-env file
// (odd). Whatever the text, an accepted file gives names of letters, digits
// and underscores, and a refusal is one line of valid UTF-8 that names the
// line but never a value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dns/hook.h"
#include "dns/providers/provider.h"
#include "utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool good_name(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A refusal: "<where>: line N: ..." on one line; the rest after the line
// number is one of the fixed texts, or a name that passed good_name.
void check_refusal(const std::string& why, const std::string& prefix) {
  check(qvfuzz::one_line(why) && qvfuzz::valid_utf8(why));
  check(why.compare(0, prefix.size(), prefix) == 0);
  std::size_t at = prefix.size();
  check(at < why.size() && why[at] >= '1' && why[at] <= '9');
  while (at < why.size() && why[at] >= '0' && why[at] <= '9') at++;
  const std::string rest = why.substr(at);
  const std::string own = " is set by qvacme itself";
  check(rest == ": not NAME=VALUE" ||
        (rest.size() > 2 + own.size() && rest.compare(rest.size() - own.size(), own.size(), own) == 0 &&
         good_name(rest.substr(2, rest.size() - 2 - own.size()))));
}

void credentials(std::string text) {
  qvacme::Secrets secrets;
  std::string why;
  if (!qvacme::parse_credentials(text, "creds", secrets, why)) {
    check_refusal(why, "creds: line ");
    return;
  }
  for (const std::string& name : secrets.names()) {
    check(good_name(name));
    const std::string* value = secrets.find(name);
    check(value != nullptr);
    check(value->find('\n') == std::string::npos);  // one line of the file each
  }
}

void hook_env(const std::string& text) {
  std::string why;
  const auto vars = qvacme::parse_hook_env(text, why);
  if (!vars) {
    check_refusal(why, "line ");
    return;
  }
  for (const std::string& v : *vars) {
    const std::size_t eq = v.find('=');
    check(eq != std::string::npos && good_name(v.substr(0, eq)) && v.compare(0, 7, "QVACME_") != 0);
    check(v.find('\n') == std::string::npos && v.find('\0') == std::string::npos);
    // One entry a name: a later line replaces an earlier one.
    for (const std::string& w : *vars)
      if (&w != &v) check(w.compare(0, eq + 1, v, 0, eq + 1) != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    credentials(text);
  else
    hook_env(text);
  return 0;
}

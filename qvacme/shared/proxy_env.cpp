// SPDX-License-Identifier: Apache-2.0
#include "shared/proxy_env.h"

#include <cstdlib>

namespace qvacme {
namespace {

bool g_from_option = false;  // --proxy was given to this process

// The first of names that is set and not empty, with its name.
std::pair<std::string, std::string> first_set(const std::function<const char*(const char*)>& getenv,
                                              std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = getenv(name);
    if (v && *v) return {v, name};
  }
  return {};
}

}  // namespace

ProxySetting proxy_from(const std::function<const char*(const char*)>& getenv) {
  ProxySetting p;
  auto [url, source] = first_set(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!url.empty() && url.find("://") == std::string::npos) url = "http://" + url;
  p.url = url;
  p.source = source;
  p.no_proxy = first_set(getenv, {"no_proxy", "NO_PROXY"}).first;
  return p;
}

ProxySetting proxy_in_use() {
  ProxySetting p = proxy_from([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
  if (g_from_option && p.source == "https_proxy") p.source = "--proxy";
  return p;
}

void use_proxy_option(const std::optional<std::string>& url) {
  if (!url) return;
  // Both spellings: curl reads the lower-case one first, other tools the
  // upper-case one.
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, url->c_str(), 1);
  g_from_option = true;
}

std::string proxy_option_problem(const std::string& url) {
  if (url.empty()) return "--proxy wants a URL";
  if (shown_proxy(url) != url)
    return "--proxy: a password on the command line shows in ps; give the URL in HTTPS_PROXY instead "
           "(for the timer, in /etc/qvacme/environment)";
  return "";
}

std::string shown_proxy(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace qvacme

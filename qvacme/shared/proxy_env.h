// SPDX-License-Identifier: Apache-2.0
// The HTTP proxy that qvacme hands the library, read from the environment as
// curl reads it; nothing of it is remembered in qvacme.json.
#ifndef QVACME_SHARED_PROXY_ENV_H_
#define QVACME_SHARED_PROXY_ENV_H_

#include <functional>
#include <optional>
#include <string>

namespace qvacme {

struct ProxySetting {
  std::string url;       // empty: direct connections
  std::string no_proxy;  // curl's list of hosts that go direct
  std::string source;    // the variable (or "--proxy") url came from
};

// For https:// URLs, as curl does: https_proxy, then HTTPS_PROXY, then
// all_proxy, then ALL_PROXY, the first that is set and not empty; no_proxy,
// then NO_PROXY. A URL without a scheme is taken as http://, as curl does.
ProxySetting proxy_from(const std::function<const char*(const char*)>& getenv);
// From this process's environment.
ProxySetting proxy_in_use();

// --proxy URL: this run and every process it starts (the DNS providers'
// libcurl, renew --all's children) use URL, whatever the environment says.
void use_proxy_option(const std::optional<std::string>& url);

// Why url cannot be given as --proxy: a password on the command line shows
// in ps. "" when it can.
std::string proxy_option_problem(const std::string& url);

// url as a message may show it: the password, if any, as "***".
std::string shown_proxy(const std::string& url);

}  // namespace qvacme

#endif  // QVACME_SHARED_PROXY_ENV_H_

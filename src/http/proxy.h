// SPDX-License-Identifier: Apache-2.0
// Socket-free halves of going through an HTTP proxy: its URL, the hosts
// that bypass it (curl's NO_PROXY list) and the CONNECT request.
#ifndef QUIVAREL_HTTP_PROXY_H_
#define QUIVAREL_HTTP_PROXY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quivarel {

// A proxy as "http://[user:password@]host[:port]" names it. The user name
// and password are percent-decoded; the port is 1080 when none is given.
// label ("proxy host:port") is what messages and logs show: never the
// password.
struct ProxyUrl {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
  std::string user;
  std::string password;
  bool has_credentials = false;
  std::string label;
  ~ProxyUrl();  // wipes the password
};

// Returns 0, or -1 with one of these set (the URL itself is never shown,
// since it may hold a password):
//   "proxy URL must start with http://"
//   "proxy URL has a space or a control byte"
//   "proxy URL names no host"
//   "proxy URL has a bad port: <port>"
//   "proxy URL has a path, query or bad percent escape"
int parse_proxy_url(std::string_view url, ProxyUrl *out);

// Whether host (a name, an IPv4 address or a bracket-less IPv6 address)
// bypasses the proxy under list, as curl reads NO_PROXY: entries separated
// by commas or spaces; "*" alone is every host; a name matches itself and
// its subdomains (a leading dot is optional); an address matches itself,
// and a CIDR range ("10.0.0.0/8", "fd00::/8") every address within it.
// Case and a trailing dot of the host are ignored.
bool bypasses_proxy(std::string_view list, std::string_view host);

// "CONNECT host:port HTTP/1.1" with Host and, when credentials are given,
// "Proxy-Authorization: Basic" (the caller wipes the text once sent).
std::string connect_request(const ProxyUrl &proxy, std::string_view host, std::string_view port);

}  // namespace quivarel

#endif  // QUIVAREL_HTTP_PROXY_H_

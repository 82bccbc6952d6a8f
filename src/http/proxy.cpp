// SPDX-License-Identifier: Apache-2.0
#include "http/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>

#include "base/b64url.h"
#include "base/error.h"
#include "base/version.h"

namespace quivarel {
namespace {

void wipe(std::string &s) {
  if (!s.empty()) mbedtls_platform_zeroize(&s[0], s.size());
  s.clear();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes in into out; false for a cut or bad escape.
bool percent_decode(std::string_view in, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    const int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An address in network order: 4 bytes for IPv4, 16 for IPv6; empty when
// text is no address.
std::vector<unsigned char> address_bytes(const std::string &text) {
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return {b, b + 4};
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return {b, b + 16};
  return {};
}

// Whether addr lies in the first bits of net (both of one family).
bool in_prefix(const std::vector<unsigned char> &addr, const std::vector<unsigned char> &net, unsigned bits) {
  for (std::size_t i = 0; i < addr.size() && bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((addr[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry covers host (lower case, no trailing dot).
bool entry_covers(std::string entry, const std::string &host, const std::vector<unsigned char> &host_addr) {
  if (entry.size() > 1 && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close != std::string::npos) entry = entry.substr(1, close - 1) + entry.substr(close + 1);
  }
  const std::size_t slash = entry.find('/');
  if (!host_addr.empty()) {
    const std::vector<unsigned char> net = address_bytes(entry.substr(0, slash));
    if (net.size() != host_addr.size()) return false;
    unsigned bits = static_cast<unsigned>(net.size() * 8);
    if (slash != std::string::npos) {
      const std::string b = entry.substr(slash + 1);
      if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
      const unsigned n = static_cast<unsigned>(std::stoul(b));
      if (n > bits) return false;
      bits = n;
    }
    return in_prefix(host_addr, net, bits);
  }
  if (slash != std::string::npos) return false;
  while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ProxyUrl::~ProxyUrl() { wipe(password); }

int parse_proxy_url(std::string_view url, ProxyUrl *out) {
  out->host.clear();
  out->port.clear();
  out->user.clear();
  wipe(out->password);
  out->has_credentials = false;
  out->label.clear();
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      acme_set_error("proxy URL has a space or a control byte");
      return -1;
    }
  }
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || lower(url.substr(0, kScheme.size())) != kScheme) {
    acme_set_error("proxy URL must start with http://");
    return -1;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) {
    acme_set_error("proxy URL has a path, query or bad percent escape");
    return -1;
  }
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (!percent_decode(userinfo.substr(0, colon), out->user) ||
        !percent_decode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1),
                        out->password)) {
      wipe(out->password);
      acme_set_error("proxy URL has a path, query or bad percent escape");
      return -1;
    }
    out->has_credentials = true;
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      acme_set_error("proxy URL names no host");
      return -1;
    }
    out->host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      acme_set_error("proxy URL has a bad port: %.*s", static_cast<int>(rest.size()), rest.data());
      return -1;
    }
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = rest.find(':');
    out->host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (out->host.empty() || out->host.size() > 255) {
    acme_set_error("proxy URL names no host");
    return -1;
  }
  if (port.empty() && url.find("]:") == std::string_view::npos && rest.find(':') == std::string_view::npos) {
    out->port = "1080";
  } else {
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    const unsigned long n = digits ? std::stoul(std::string(port)) : 0;
    if (n < 1 || n > 65535) {
      acme_set_error("proxy URL has a bad port: %.*s", static_cast<int>(port.size()), port.data());
      return -1;
    }
    out->port = std::to_string(n);
  }
  const bool v6 = out->host.find(':') != std::string::npos;
  out->label = "proxy " + (v6 ? "[" + out->host + "]" : out->host) + ":" + out->port;
  return 0;
}

bool bypasses_proxy(std::string_view list, std::string_view host_in) {
  std::string host = lower(host_in);
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::vector<unsigned char> host_addr = address_bytes(host);
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = list.find_first_of(", \t", i);
    const std::string entry = lower(list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry_covers(entry, host, host_addr)) return true;
  }
  return false;
}

std::string connect_request(const ProxyUrl &proxy, std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string authority = v6 ? "[" + std::string(host) + "]" : std::string(host);
  authority += ":";
  authority += port;
  // Room for everything up front: a string that grew would leave copies
  // of the credentials behind in memory it gave back.
  const std::size_t pair_len = proxy.user.size() + 1 + proxy.password.size();
  std::string text;
  text.reserve(2 * authority.size() + (pair_len + 2) / 3 * 4 + 128);
  text += "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.has_credentials) {
    std::string pair;
    pair.reserve(pair_len);
    pair += proxy.user;
    pair += ':';
    pair += proxy.password;
    std::string encoded((pair.size() + 2) / 3 * 4 + 1, '\0');
    const std::size_t n =
        b64_padded(reinterpret_cast<const unsigned char *>(pair.data()), pair.size(), &encoded[0]);
    text += "Proxy-Authorization: Basic ";
    text.append(encoded.data(), n);
    text += "\r\n";
    wipe(pair);
    wipe(encoded);
  }
  text += "User-Agent: " QUIVAREL_USER_AGENT "\r\n\r\n";
  return text;
}

}  // namespace quivarel

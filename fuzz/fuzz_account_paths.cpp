// SPDX-License-Identifier: Apache-2.0
// The account store's names for its directories: the contact's component
// and the authority's. Whatever the address or URL, a component is one path
// component (never "." or "..", no "/", no NUL), and the escaping is one to
// one: an escaped contact reads back as the address, so two addresses never
// share a directory (and so an account key).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "storage/account_store.h"
#include "utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_component(const std::string& c) {
  check(!c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos &&
        c.find('\0') == std::string::npos);
  check(qvfuzz::one_line(c) && qvfuzz::valid_utf8(c) && c.size() <= 128);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address an escaped component stands for, or nullopt when c is not in
// escaped form (or is the digest form).
std::optional<std::string> unescaped(const std::string& c) {
  if (c.compare(0, 7, "sha256-") == 0 && c.size() == 7 + 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < c.size(); i++) {
    if (c[i] != '%') {
      out += c[i];
      continue;
    }
    check(i + 2 < c.size() && hex(c[i + 1]) >= 0 && hex(c[i + 2]) >= 0);  // upper-case %XX only
    out += static_cast<char>(hex(c[i + 1]) * 16 + hex(c[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string contact = qvacme::contact_component(text);
  check_component(contact);
  check(contact != "default");  // the account without an address
  // "" is "%00", which no other address gives.
  if (const auto back = unescaped(contact); back && !text.empty()) check(*back == text);

  // Two addresses: their components differ unless the addresses are equal.
  const std::size_t half = size / 2;
  const std::string a = text.substr(0, half), b = text.substr(half);
  if (a != b) check(qvacme::contact_component(a) != qvacme::contact_component(b));

  check_component(qvacme::authority_component(text));
  check_component(qvacme::authority_component("https://" + text + "/directory"));

  // An authority's component reads back as its host (lower case) and port:
  // the first "_" not escaped is the one before the port, so two
  // authorities never share a directory.
  std::string host = a, port = b;
  for (char& c : host) {
    if (std::strchr("/?#@:]", c)) c = 'x';  // what would end the host
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (char& c : port)
    if (std::strchr("/?#@:]", c)) c = 'x';
  const std::string url = "https://" + host + (port.empty() ? "" : ":" + port) + "/directory";
  const std::string authority = qvacme::authority_component(url);
  check_component(authority);
  if (host.empty() && port.empty()) return 0;
  const std::size_t join = authority.find('_');
  const auto host_back = unescaped(authority.substr(0, join));
  if (!host_back) return 0;  // the digest form
  check(*host_back == host);
  if (port.empty()) {
    check(join == std::string::npos);
  } else {
    check(join != std::string::npos && unescaped(authority.substr(join + 1)) == port);
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "http/http_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "base/version.h"
#include "quivarel-acme.h"

namespace quivarel {

int parse_https_url(const char *url, HttpsUrl *out) {
  std::memset(out, 0, sizeof *out);
  // The URL goes into the request line and the Host line as it is, and the
  // authority hands most URLs out: a space or a control byte (CR LF above
  // all) would let it shape the request. Every request passes here before
  // anything is sent. The message shows the URL only up to the byte, so no
  // control byte reaches the error text.
  for (std::size_t i = 0; url && url[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x21 || c == 0x7f) {
      int shown = i < kErrorSize ? static_cast<int>(i) : kErrorSize;
      acme_set_error("URL has byte 0x%02x at offset %zu: %.*s", c, i, shown, url);
      return -1;
    }
  }
  if (!url || std::strncmp(url, "https://", 8) != 0) {
    acme_set_error("only https URLs supported: %s", url ? url : "");
    return -1;
  }
  std::string_view rest(url + 8);
  std::size_t slash = rest.find('/');
  std::size_t colon = rest.find(':');
  std::string_view host;
  // A colon before the first slash ends the host; one after it is the path's.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    host = rest.substr(0, colon);
    std::size_t port_end = slash == std::string_view::npos ? rest.size() : slash;
    copy_text(out->port, rest.substr(colon + 1, port_end - colon - 1));
    out->port_given = true;
  } else {
    host = rest.substr(0, slash);
    copy_text(out->port, "443");
  }
  if (host.size() > sizeof out->host - 1) {
    acme_set_error("host too long");
    return -1;
  }
  copy_text(out->host, host);
  copy_text(out->path, slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
  return 0;
}

char *format_request(const char *method, const HttpsUrl &url, const char *content_type,
                     const char *body, std::size_t *len, bool keep_alive) {
  *len = 0;
  if (!method) method = "";
  const char *port_sep = url.port_given ? ":" : "";
  const char *port = url.port_given ? url.port : "";
  std::size_t body_len = body ? std::strlen(body) : 0;
  const char *type = content_type ? content_type : "application/jose+json";
  const char *connection = keep_alive ? "keep-alive" : "close";

  // Formatted twice: once to size the block, once into it.
  auto format = [&](char *dst, std::size_t room) {
    if (body)
      return std::snprintf(dst, room,
                           "%s %s HTTP/1.1\r\nHost: %s%s%s\r\nUser-Agent: " QUIVAREL_USER_AGENT "\r\n"
                           "Accept: */*\r\nConnection: %s\r\nContent-Type: %s\r\n"
                           "Content-Length: %zu\r\n\r\n",
                           method, url.path, url.host, port_sep, port, connection, type, body_len);
    return std::snprintf(dst, room,
                         "%s %s HTTP/1.1\r\nHost: %s%s%s\r\nUser-Agent: " QUIVAREL_USER_AGENT "\r\n"
                         "Accept: */*\r\nConnection: %s\r\n\r\n",
                         method, url.path, url.host, port_sep, port, connection);
  };
  int head = format(nullptr, 0);
  if (head < 0) {
    acme_set_error("oom");
    return nullptr;
  }
  std::size_t head_len = static_cast<std::size_t>(head);
  char *block = static_cast<char *>(std::malloc(head_len + body_len + 1));
  if (!block) {
    acme_set_error("oom");
    return nullptr;
  }
  format(block, head_len + 1);
  if (body_len) std::memcpy(block + head_len, body, body_len);
  *len = head_len + body_len;
  return block;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// HTTP and HTTPS requests through libcurl, for the DNS providers' APIs and
// the etcd store (libcurl also honours HTTPS_PROXY, HTTP_PROXY and NO_PROXY). TLS verification is always
// on. A request ends at a stop signal that comes while it runs
// (shared/stop.h) and after its time
// limit; headers and bodies are never logged, as they may hold secrets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvacme {

// The most an API answer may hold, head and body each: a record listing
// is far smaller, and an answer that never ends must not fill memory.
constexpr size_t kMaxApiAnswerBytes = size_t{1} << 20;

struct HttpRequest {
  std::string method = "GET";        // GET, POST, PUT, PATCH, DELETE
  std::string url;                   // may hold a secret in its query: never printed whole
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or for POST, PUT and PATCH
  int timeout_seconds = 120;         // the whole request, connection included
  std::optional<std::string> ca_file;  // trust anchors instead of the system's
  // A client certificate (PEM) and its key (PEM, unencrypted) for TLS.
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  // Honour the proxy variables (a store on the local network is reached
  // directly, whatever HTTPS_PROXY says).
  bool use_proxy = true;
  size_t max_answer_bytes = kMaxApiAnswerBytes;  // head and body each
};

struct HttpResponse {
  long status = 0;
  // After a failure: no connection was made, so the request cannot have
  // reached the server and may be sent elsewhere.
  bool unsent = false;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The first header called name (lower case), or "".
  std::string header(const std::string& name) const;
};

// Loads libcurl, once for the process (the first call from any thread
// does it): "" when it is there, else why ("cannot load libcurl.so.4:
// ..."). The providers over HTTP and the etcd store call it when they are
// made.
const std::string& load_libcurl();

// Sends request and waits for the whole response. True when a response came
// (whatever its status); false with why ("PATCH https://host:8081/api/v1/...:
// Couldn't connect to server", "...: timed out after 30 s", "...:
// interrupted by signal 15", "...: the answer is larger than 1 MiB",
// "cannot load libcurl.so.4: ...") otherwise. The URL in why is without its query
// and user part.
bool http_request(const HttpRequest& request, HttpResponse& response, std::string& why);

// url without the slashes at its end, for a path to follow.
std::string without_final_slash(std::string url);

// The URL without user, password and query, for messages.
std::string url_for_message(const std::string& url);

// "HTTP 401 from PATCH https://.../zones/x: " followed by the start of the
// body (at most 200 characters, made printable, on one line), for errors.
std::string http_failure(const HttpRequest& request, const HttpResponse& response);

}  // namespace qvacme

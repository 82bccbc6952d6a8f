// SPDX-License-Identifier: Apache-2.0
#include "shared/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "shared/shared_library.h"
#include "shared/stop.h"
#include "shared/text.h"

namespace qvacme {
namespace {

// The libcurl functions called here, without their "curl_" (the header
// makes some of the full names macros).
#define QVACME_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(easy_init)                   \
  X(easy_setopt)                 \
  X(easy_perform)                \
  X(easy_getinfo)                \
  X(easy_strerror)               \
  X(easy_cleanup)                \
  X(slist_append)                \
  X(slist_free_all)

struct Curl {
#define QVACME_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  QVACME_CURL_FUNCTIONS(QVACME_CURL_POINTER)
#undef QVACME_CURL_POINTER
  std::string why;  // "" once loaded
};

// Loaded on first use, by whichever thread comes first; libcurl's global
// set-up runs once, before any transfer.
const Curl& curl() {
  static const Curl loaded = [] {
    Curl c;
    SharedLibrary library("libcurl.so.4");
#define QVACME_CURL_BIND(name) library.bind(c.name, "curl_" #name);
    QVACME_CURL_FUNCTIONS(QVACME_CURL_BIND)
#undef QVACME_CURL_BIND
    c.why = library.why();
    if (c.why.empty()) c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return loaded;
}

struct Transfer {
  HttpResponse* response;
  size_t max_bytes;
  unsigned stops_before;
  bool stopped = false;
  bool too_large = false;
  size_t header_bytes = 0;
};

// Taking less than libcurl hands over ends the transfer with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (count && size > (t->max_bytes - t->response->body.size()) / count) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl bounds each header line, not how many come.
  t->header_bytes += size * count;
  if (t->header_bytes > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  const std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t from = colon + 1;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    size_t to = line.size();
    while (to > from && (line[to - 1] == '\r' || line[to - 1] == '\n' || line[to - 1] == ' ')) --to;
    t->response->headers.emplace_back(name, line.substr(from, to - from));
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100 Continue or a redirect): only the last counts.
    t->response->headers.clear();
  }
  return size * count;
}

// libcurl calls this often while a transfer runs, also while it waits for
// the network: a stop signal that came meanwhile ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (stop_count() == t->stops_before) return 0;
  t->stopped = true;
  return 1;
}

struct Easy {
  CURL* handle = curl().easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    // The headers may hold a key: wiped before they go back to the heap.
    for (curl_slist* h = headers; h; h = h->next) explicit_bzero(h->data, std::strlen(h->data));
    curl().slist_free_all(headers);
    if (handle) curl().easy_cleanup(handle);
  }
};

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

std::string url_for_message(const std::string& url) {
  std::string u = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = u.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = u.find('@', host);
  if (at != std::string::npos && u.find('/', host) > at) u.erase(host, at + 1 - host);
  return printable(u);
}

std::string http_failure(const HttpRequest& request, const HttpResponse& response) {
  std::string body = response.body.substr(0, 200);
  for (auto& c : body)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return "HTTP " + std::to_string(response.status) + " from " + request.method + " " +
         url_for_message(request.url) + (body.empty() ? "" : ": " + printable(body));
}

const std::string& load_libcurl() { return curl().why; }

bool http_request(const HttpRequest& request, HttpResponse& response, std::string& why) {
  response = HttpResponse{};
  const Curl& lib = curl();
  if (!lib.why.empty()) {
    why = lib.why;
    return false;
  }
  const std::string where = request.method + " " + url_for_message(request.url) + ": ";
  Easy easy;
  if (!easy.handle) {
    why = where + "cannot start a transfer";
    return false;
  }
  CURL* h = easy.handle;
  // Only a stop during the transfer ends it: the cleanup after a stop still
  // runs, under the time limit.
  Transfer t{&response, request.max_answer_bytes, stop_count()};
  for (const auto& line : request.headers) easy.headers = lib.slist_append(easy.headers, line.c_str());
  // Our own handlers never run for libcurl's time-outs: it must not raise SIGALRM.
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) lib.easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.client_cert_file) lib.easy_setopt(h, CURLOPT_SSLCERT, request.client_cert_file->c_str());
  if (request.client_key_file) lib.easy_setopt(h, CURLOPT_SSLKEY, request.client_key_file->c_str());
  // "" names no proxy at all, whatever the environment says.
  if (!request.use_proxy) lib.easy_setopt(h, CURLOPT_PROXY, "");
  lib.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout_seconds > 0 ? request.timeout_seconds : 120));
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout_seconds > 0 && request.timeout_seconds < 30 ? request.timeout_seconds : 30));
  // An announced length past the bound is refused before the body comes.
  lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Redirects are not followed: an API that moves is an error to report,
  // and a header with a key must not go to another host.
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  char error[CURL_ERROR_SIZE] = "";
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = lib.easy_perform(h);
  if (rc != CURLE_OK) {
    // Each of these ends the transfer before a byte of the request is sent.
    response.unsent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                      rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SSL_CONNECT_ERROR ||
                      rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CERTPROBLEM ||
                      rc == CURLE_SSL_CACERT_BADFILE;
    if (t.stopped)
      why = where + "interrupted by signal " + std::to_string(stop_signal());
    else if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      why = where + "the answer is larger than " + std::to_string(request.max_answer_bytes >> 20) + " MiB";
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      why = where + "timed out after " + std::to_string(request.timeout_seconds) + " s";
    else
      why = where + printable(*error ? error : lib.easy_strerror(rc));
    return false;
  }
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return true;
}

std::string without_final_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace qvacme

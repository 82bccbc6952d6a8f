// SPDX-License-Identifier: Apache-2.0
#include "acme/renewal.h"

#include <mbedtls/error.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "acme/client.h"
#include "acme/problem.h"
#include "acme/response.h"
#include "base/clock.h"
#include "base/b64url.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "base/mbedtls_owner.h"
#include "base/text.h"
#include "base/timestamps.h"
#include "http/https_client.h"

namespace quivarel {
namespace {

using Certificate = MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

// The largest PEM block taken as the first certificate.
constexpr std::size_t kMaxPemBlock = 64u << 10;

// The longest window start or end taken: an RFC 3339 time with nanoseconds
// and an offset has 35 characters.
constexpr std::size_t kMaxTimestampLength = 64;

// The answer handed to the host. Its texts are bounded (the identifier to
// 255 characters, the times to 64, the explanation to 1023), so even with
// every byte of the explanation escaped it fits.
char g_renewal_out[8192];

bool is_b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Unpadded base64url: its alphabet only, and never one character over a
// group of four (which no byte count gives).
bool is_b64url(std::string_view s) {
  if (s.empty() || s.size() % 4 == 1) return false;
  for (char c : s)
    if (!is_b64url_char(c)) return false;
  return true;
}


// The window member `name` ("start" or "end") of the object win: its token
// in v and its time in t, or -1 with the message.
template <int N>
int read_window_time(const JsonDoc<N> &doc, int win, const char *name, int &v, Timestamp &t) {
  v = doc.find(name, win);
  if (v >= 0 && doc.type(v) == JSON_STRING && doc.text(v).size() > kMaxTimestampLength) {
    acme_set_error("renewalInfo answer is not a window: %s longer than %zu characters", name,
                   kMaxTimestampLength);
    return -1;
  }
  if (v < 0 || doc.type(v) != JSON_STRING || !parse_rfc3339(doc.text(v), &t)) {
    acme_set_error("renewalInfo answer is not a window: %s missing or not an RFC 3339 time", name);
    return -1;
  }
  return 0;
}

}  // namespace

// Parses the first PEM certificate of pem into crt.
int parse_first_certificate(const char *pem, mbedtls_x509_crt *crt) {
  if (!pem) {
    acme_set_error("cert_pem is NULL");
    return -1;
  }
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  const char *begin = std::strstr(pem, kBegin);
  const char *end = begin ? std::strstr(begin, kEnd) : nullptr;
  if (!end) {
    acme_set_error("cert_pem holds no PEM certificate");
    return -1;
  }
  const std::size_t len = (std::size_t)(end - begin) + sizeof kEnd - 1;
  if (len > kMaxPemBlock) {
    acme_set_error("first certificate in cert_pem is larger than %zu bytes", kMaxPemBlock);
    return -1;
  }
  // Mbed TLS takes PEM with its terminating NUL counted in the length.
  std::string block(begin, len);
  int ret = mbedtls_x509_crt_parse(crt, (const unsigned char *)block.c_str(), block.size() + 1);
  if (ret != 0) {
    char e[128];
    mbedtls_strerror(ret, e, sizeof e);
    acme_set_error("certificate could not be parsed: %s", e);
    return -1;
  }
  return 0;
}

int read_renewal_window(const char *body, const char *cert_id, int64_t retry_after) {
  g_renewal_out[0] = '\0';
  JsonDoc<256> doc;
  int win = -1;
  if (doc.parse(body) >= 1 && doc.type(0) == JSON_OBJECT) win = doc.find("suggestedWindow");
  if (win < 0 || doc.type(win) != JSON_OBJECT) {
    acme_set_error("renewalInfo answer is not a window: no suggestedWindow object: %.300s",
                   Response::quoted(body).c_str());
    return -1;
  }
  int start, end;
  Timestamp t_start, t_end;
  if (read_window_time(doc, win, "start", start, t_start) != 0 ||
      read_window_time(doc, win, "end", end, t_end) != 0)
    return -1;
  if (!(t_start < t_end)) {
    acme_set_error("renewalInfo answer is not a window: end %.*s is not after start %.*s",
                   (int)doc.text(end).size(), doc.text(end).data(), (int)doc.text(start).size(),
                   doc.text(start).data());
    return -1;
  }
  char explanation[1024] = "";
  const int why = doc.find("explanationURL");
  if (why >= 0 && doc.type(why) == JSON_STRING) copy_json_text(explanation, doc.text(why));
  char number[24];
  std::snprintf(number, sizeof number, "%lld", (long long)retry_after);
  JsonWriter w(g_renewal_out);
  w.raw("{\"cert_id\":").str(cert_id);
  w.raw(",\"suggested_window\":{\"start\":").str(doc.text(start)).raw(",\"end\":").str(doc.text(end));
  w.raw("},\"explanation_url\":").str(explanation).raw(",\"retry_after\":").raw(number).raw("}");
  return w.whole("renewal information") ? 0 : -1;
}

bool is_cert_identifier(std::string_view text) {
  if (text.size() > kMaxCertIdLength) return false;
  const std::size_t dot = text.find('.');
  return dot != std::string_view::npos && is_b64url(text.substr(0, dot)) &&
         is_b64url(text.substr(dot + 1));
}

int cert_identifier(const char *pem, char (&out)[kMaxCertIdLength + 1]) {
  Certificate crt;
  if (parse_first_certificate(pem, crt.get()) != 0) return -1;
  const mbedtls_x509_buf &aki = crt.get()->authority_key_id.keyIdentifier;
  const mbedtls_x509_buf &serial = crt.get()->serial;
  if (!aki.p || aki.len == 0) {
    acme_set_error("certificate has no Authority Key Identifier");
    return -1;
  }
  if (!serial.p || serial.len == 0) {
    acme_set_error("certificate has no serial number");
    return -1;
  }
  const std::size_t need = b64url_length(aki.len) + 1 + b64url_length(serial.len);
  if (need > kMaxCertIdLength) {
    acme_set_error("certificate identifier too long (%zu characters, at most %zu)", need,
                   kMaxCertIdLength);
    return -1;
  }
  // serial holds the INTEGER's content bytes as encoded, a leading zero
  // byte included: exactly what the identifier is made of.
  std::uint64_t n = b64url(aki.p, aki.len, out);
  out[n++] = '.';
  b64url(serial.p, serial.len, out + n);
  return 0;
}

int client_renewal_info(const char *cert_pem) {
  clear_error();
  g_renewal_out[0] = '\0';
  if (!g.initialized) {
    acme_set_error("call acme_init first");
    return -1;
  }
  if (!cert_pem) {
    acme_set_error("cert_pem is NULL");
    return -1;
  }
  char cert_id[kMaxCertIdLength + 1];
  if (cert_identifier(cert_pem, cert_id) != 0) return -1;
  if (!g.renewal_info_url[0]) {
    acme_set_error("directory has no renewalInfo");
    return -1;
  }
  const std::string url = std::string(g.renewal_info_url) + "/" + cert_id;
  Response r;
  ResponseExtras extras;
  if (https_request("GET", url.c_str(), nullptr, nullptr, g.insecure, r.get(), &extras,
                    persist_if(g_speed.reuse_connections)) != 0)
    return -1;
  note_answer(*r.get(), extras);
  if (r->status != 200 || !r->body) {
    acme_set_error("renewalInfo HTTP %d: %.300s", r->status, r.quoted_body().c_str());
    return -1;
  }
  const int64_t retry_after = retry_after_seconds(extras.retry_after, (int64_t)wall_now());
  return read_renewal_window(r->body, cert_id, retry_after);
}

const char *renewal_info_json() { return g_renewal_out; }

}  // namespace quivarel

#include "acme/finalize.h"

#include <mbedtls/x509_csr.h>

#include <cstdio>
#include <cstring>

#include "acme/client.h"
#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "acme/jws.h"
#include "acme/keys.h"
#include "base/mbedtls_owner.h"
#include "acme/response.h"
#include "acme/sleep.h"
#include "base/storage.h"
#include "base/text.h"
#include "base/b64url.h"

namespace quivarel {
namespace {

constexpr int kOrderPolls = 30;
constexpr unsigned kOrderPollSleep = 2;

using CsrWriter =
    MbedtlsOwner<mbedtls_x509write_csr, mbedtls_x509write_csr_init, mbedtls_x509write_csr_free>;

// DER of the signing request for every requested name, at the end of der.
// Returns its length, or -1 with the error text set.
int build_csr(unsigned char (&der)[4096]) {
  CsrWriter csr;
  mbedtls_x509write_csr_set_md_alg(csr.get(), MBEDTLS_MD_SHA256);
  mbedtls_x509write_csr_set_key(csr.get(), g_cert_key.get());
  char subject[300];
  std::snprintf(subject, sizeof subject, "CN=%s", g.domains[0]);
  if (mbedtls_x509write_csr_set_subject_name(csr.get(), subject) != 0) {
    acme_set_error("CSR subject failed");
    return -1;
  }
  mbedtls_x509_san_list san[kMaxDomains];
  const int n = g.domain_count < kMaxDomains ? g.domain_count : kMaxDomains;
  // Mbed TLS writes the list back to front, so it is chained in reverse to
  // put the names into the request in the order they were asked for.
  for (int i = 0; i < n; i++) {
    const char *name = g.domains[n - 1 - i];
    std::memset(&san[i], 0, sizeof san[i]);
    san[i].node.type = MBEDTLS_X509_SAN_DNS_NAME;
    san[i].node.san.unstructured_name.p = (unsigned char *)name;
    san[i].node.san.unstructured_name.len = std::strlen(name);
    san[i].next = i + 1 < n ? &san[i + 1] : nullptr;
  }
  if (mbedtls_x509write_csr_set_subject_alternative_name(csr.get(), san) != 0) {
    acme_set_error("CSR SAN failed");
    return -1;
  }
  // The DER is written at the END of the buffer.
  int len = mbedtls_x509write_csr_der(csr.get(), der, sizeof der, mbedtls_ctr_drbg_random, &g_drbg);
  if (len < 0) {
    acme_set_error("CSR DER write failed (-0x%04x)", (unsigned)-len);
    return -1;
  }
  return len;
}

int submit_csr(const unsigned char *der, int der_len) {
  char csr_b64[8192];
  b64url(der, (std::uint64_t)der_len, csr_b64);
  char payload[8300];
  JsonWriter w(payload);
  w.raw("{\"csr\":\"").raw(csr_b64).raw("\"}");
  if (w.size() > kMaxJwsPayload) {
    acme_set_error("signing request too large (%d bytes of DER; at most 2295 fit a signed request)",
                   der_len);
    return -1;
  }
  Response r;
  if (jws_post(g.finalize_url, payload, kKidForm, r.get()) != 0) return -1;
  if (r->status != 200 || !r->body) {
    acme_set_error("finalize HTTP %d: %.300s", r->status, r.body_or_empty());
    return -1;
  }
  return 0;
}

int wait_for_certificate() {
  g.certificate_url[0] = '\0';
  for (int budget = kOrderPolls; budget > 0; budget--) {
    if (poll_pause(kOrderPollSleep, "the certificate") != 0) return -1;
    Response r;
    if (fetch_document(g.order_url, "order poll", r.get()) != 0) return -1;
    JsonDoc<512> doc;
    if (doc.parse(r->body) > 1) {
      doc.copy("status", g.order_status);
      doc.copy("certificate", g.certificate_url);
    }
    if (text_is(g.order_status, "valid") && g.certificate_url[0]) return 0;
    if (text_is(g.order_status, "invalid")) {
      acme_set_error("order became invalid during finalize");
      return -1;
    }
  }
  if (g.certificate_url[0]) return 0;  // a URL seen without "valid" is tried all the same
  acme_set_error("order never reached valid (status=%s)", g.order_status);
  return -1;
}

int download_certificate() {
  Response r;
  if (jws_post(g.certificate_url, "", kKidForm, r.get()) != 0) return -1;
  if (r->status != 200 || !r->body || !std::strstr(r->body, "BEGIN CERTIFICATE")) {
    acme_set_error("cert download HTTP %d", r->status);
    return -1;
  }
  // An answer that announces neither a length nor chunking ends with the
  // stream, so a dropped connection can still deliver half a chain; it must
  // not replace a good certificate on disk.
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  const char *last_begin = std::strstr(r->body, kBegin);
  for (const char *p = last_begin; p; p = std::strstr(p + 1, kBegin)) last_begin = p;
  if (!last_begin || !std::strstr(last_begin, "-----END CERTIFICATE-----")) {
    acme_set_error("cert download incomplete: the chain ends inside a certificate");
    return -1;
  }
  copy_text(g_cert_pem, r->body);
  return 0;
}

}  // namespace

int client_finalize() {
  clear_error();
  if (!text_is(g.state, "validated") && !text_is(g.state, "ordered")) {
    acme_set_error("order not validated");
    return -1;
  }
  if (gen_ec_key(g_cert_key) != 0) return -1;
  g_keys_inited = 1;
  unsigned char pem[4096];
  if (mbedtls_pk_write_key_pem(g_cert_key.get(), pem, sizeof pem) != 0) {
    acme_set_error("cert key PEM write failed");
    return -1;
  }
  copy_text(g_key_pem, (const char *)pem);
  unsigned char der[4096];
  int der_len = build_csr(der);
  if (der_len < 0) return -1;
  if (submit_csr(der + sizeof der - der_len, der_len) != 0) return -1;
  if (wait_for_certificate() != 0) return -1;
  if (download_certificate() != 0) return -1;
  // The chain and its key land together or not at all; a storage directory
  // that cannot be written leaves both texts in memory only.
  write_files(g.storage_dir, {{"certificate.pem", g_cert_pem, false},
                              {"private.key", g_key_pem, true}});
  set_state("issued");
  return 0;
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
#include "acme/finalize.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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
constexpr unsigned kOrderPollCeilingMs = kOrderPollSleep * 1000;

using CsrWriter =
    MbedtlsOwner<mbedtls_x509write_csr, mbedtls_x509write_csr_init, mbedtls_x509write_csr_free>;
using CertChain = MbedtlsOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;

// What became of the files of the latest acme_finalize.
struct FinalizeInfo {
  bool issued;                  // it got its certificate; nothing else is set otherwise
  bool stored;                  // both files hold the new pair
  char certificate_file[600];   // their paths when stored, else empty
  char private_key_file[600];
  char storage_error[kErrorSize];  // why they do not, else empty
};

FinalizeInfo g_info;
// Paths of 599 characters and an error text of 1023, each escaped six-fold.
char g_finalize_info_out[16384];

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Room for the signing request of the largest order under the largest key:
// 16 names of 253 characters (4,100 bytes of subjectAltName), a common name
// of up to 64, an RSA 4096 public key (550) and signature (512) come to
// about 5,300 bytes; the test of that order checks it.
constexpr std::size_t kMaxCsrDer = 8192;

// Whether name can be the request's common name: X.509 bounds it to 64
// characters, and the subject reaches Mbed TLS as the text "CN=<name>", in
// which anything but a host name's characters could start another
// attribute.
bool fits_common_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '*' || c == '_'))
      return false;
  return true;
}

// DER of the signing request for every requested name, signed by key, at the
// end of der. Returns its length, or -1 with the error text set.
int build_csr(PkKey &key, unsigned char (&der)[kMaxCsrDer]) {
  CsrWriter csr;
  mbedtls_x509write_csr_set_md_alg(csr.get(), MBEDTLS_MD_SHA256);
  mbedtls_x509write_csr_set_key(csr.get(), key.get());
  // The names themselves go into subjectAltName; the common name is only
  // the first one that can be one, and the subject is empty without it.
  std::string subject;
  for (int i = 0; i < g.domain_count && subject.empty(); i++)
    if (fits_common_name(g.domains[i])) subject = std::string("CN=") + g.domains[i];
  // Without a name set, Mbed TLS writes an empty subject.
  if (!subject.empty() && mbedtls_x509write_csr_set_subject_name(csr.get(), subject.c_str()) != 0) {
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
  int len = mbedtls_x509write_csr_der(csr.get(), der, sizeof der, process_random, nullptr);
  if (len < 0) {
    acme_set_error("CSR DER write failed (-0x%04x)", (unsigned)-len);
    return -1;
  }
  return len;
}

int submit_csr(const unsigned char *der, int der_len) {
  std::string csr_b64((std::size_t)der_len * 4 / 3 + 4, '\0');
  csr_b64.resize(b64url(der, (std::uint64_t)der_len, &csr_b64[0]));
  std::string payload(csr_b64.size() + 16, '\0');
  JsonWriter w(&payload[0], payload.size());
  w.raw("{\"csr\":\"").raw(csr_b64).raw("\"}");
  if (!w.whole("signing request payload")) return -1;
  Response r;
  if (jws_post(g.finalize_url, w.c_str(), kKidForm, r.get()) != 0) return -1;
  if (r->status != 200 || !r->body) {
    acme_set_error("finalize HTTP %d: %.300s", r->status, r.quoted_body().c_str());
    return -1;
  }
  return 0;
}

int wait_for_certificate() {
  g.certificate_url[0] = '\0';
  long long retry_after = -1;
  for (int round = 0; round < kOrderPolls; round++) {
    // Adaptive: short pauses first, growing to the fixed one.
    const unsigned pause_ms = adaptive_pause_ms(round, kOrderPollCeilingMs, retry_after);
    const int paused = g_speed.adaptive_poll ? poll_pause_ms(pause_ms, "the certificate")
                                             : poll_pause(kOrderPollSleep, "the certificate");
    if (paused != 0) return -1;
    Response r;
    if (fetch_document(g.order_url, "order poll", r.get()) != 0) return -1;
    retry_after = last_retry_after();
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

// Whether text ends with the first characters of a BEGIN line: what is left
// when the stream stops just as the next certificate starts.
bool ends_in_begin_line(std::string_view text) {
  for (size_t n = kBegin.size() - 1; n > 0; n--)
    if (text.size() >= n && text.substr(text.size() - n) == kBegin.substr(0, n)) return true;
  return false;
}

// Parses one PEM block (BEGIN line to END line) onto chain. Returns 0 or the
// Mbed TLS error.
int parse_block(CertChain &chain, std::string_view block) {
  // The PEM reader wants a NUL-terminated text and its length with the NUL.
  std::string pem(block);
  int ret = mbedtls_x509_crt_parse(chain.get(), (const unsigned char *)pem.c_str(), pem.size() + 1);
  // A PEM parse reports certificates that failed among others that parsed
  // as a positive count; one block at a time, that is one failure.
  return ret > 0 ? MBEDTLS_ERR_X509_INVALID_FORMAT : ret;
}

// Checks the chain as kept (its first characters, cut from a body of
// body_size): it must not end inside a certificate, every certificate in it
// must parse, and the first one must be for key. Text between the blocks is
// ignored.
int check_chain(std::string_view kept, size_t body_size, PkKey &key) {
  CertChain chain;
  int count = 0;
  size_t at = 0;
  bool inside = false;
  for (size_t begin; (begin = kept.find(kBegin, at)) != kept.npos;) {
    const size_t end = kept.find(kEnd, begin);
    if (end == kept.npos) {
      inside = true;
      break;
    }
    at = end + kEnd.size();
    count++;
    if (int ret = parse_block(chain, kept.substr(begin, at - begin))) {
      char why[128];
      mbedtls_strerror(ret, why, sizeof why);
      acme_set_error("certificate chain does not parse: certificate %d: %s (-0x%04x)", count, why,
                     (unsigned)-ret);
      return -1;
    }
  }
  if (inside || ends_in_begin_line(kept.substr(at))) {
    // A body that announced neither a length nor chunking ends with the
    // stream, so a dropped connection can still deliver half a chain; a cut
    // chain can end in the middle of a certificate too.
    if (kept.size() < body_size)
      acme_set_error("certificate chain cut at %zu characters ends inside a certificate (%zu sent)",
                     kept.size(), body_size);
    else
      acme_set_error("cert download incomplete: the chain ends inside a certificate");
    return -1;
  }
  if (count == 0) {
    acme_set_error("certificate chain holds no certificate");
    return -1;
  }
  // Both public keys as DER, written at the END of each buffer. A leaf key
  // too large for the buffer is larger than any key made here, so not the new one.
  unsigned char mine[1024], leaf[1024];
  const int mine_len = mbedtls_pk_write_pubkey_der(key.get(), mine, sizeof mine);
  if (mine_len < 0) {
    acme_set_error("cert key public key write failed (-0x%04x)", (unsigned)-mine_len);
    return -1;
  }
  const int leaf_len = mbedtls_pk_write_pubkey_der(&chain.get()->pk, leaf, sizeof leaf);
  if (leaf_len != mine_len ||
      std::memcmp(mine + sizeof mine - mine_len, leaf + sizeof leaf - leaf_len, (size_t)mine_len) != 0) {
    acme_set_error("certificate is not for the new key");
    return -1;
  }
  return 0;
}

// Downloads the chain into r; on success *kept is the part of the body that
// is kept (cut to fit the chain buffer), and that part has been checked.
int download_certificate(PkKey &key, Response &r, std::string_view *kept) {
  if (jws_post(g.certificate_url, "", kKidForm, r.get()) != 0) return -1;
  if (r->status != 200 || !r->body || !std::strstr(r->body, "BEGIN CERTIFICATE")) {
    acme_set_error("cert download HTTP %d", r->status);
    return -1;
  }
  const std::string_view body(r->body);
  *kept = body.substr(0, sizeof g_cert_pem - 1);
  return check_chain(*kept, body.size(), key);
}

// Hands out the new pair: the key context, both texts and the flag change
// together, so the getters always return a chain and the key it is for.
void take_pair(PkKey &key, std::string_view chain, const char *key_pem) {
  // A key context is a plain handle (method table and a heap pointer), so
  // exchanging the two structs moves the key; the earlier one is released
  // with the local owner.
  std::swap(*g_cert_key.get(), *key.get());
  g_keys_inited = 1;
  copy_text(g_cert_pem, chain);
  copy_text(g_key_pem, key_pem);
}

// Notes what write_files made of the new pair. The pair is handed out
// whatever happened: the authority has issued it, and a key that is not
// handed out now is lost for good.
void note_storage(int stored, const StoreFailure &why) {
  g_info.issued = true;
  g_info.stored = stored == 0;
  if (stored == 0) {
    storage_path(g_info.certificate_file, g.storage_dir, "certificate.pem");  // always fits: 511 + 16
    storage_path(g_info.private_key_file, g.storage_dir, "private.key");
  } else if (stored == 1) {
    std::snprintf(g_info.storage_error, sizeof g_info.storage_error,
                  "no file can be created in the storage directory %s: %s", g.storage_dir,
                  std::strerror(why.error));
  } else if (!why.not_restored) {
    std::snprintf(g_info.storage_error, sizeof g_info.storage_error,
                  "storing %s failed: %s; certificate.pem and private.key are left as they were",
                  why.name, std::strerror(why.error));
  } else {
    std::snprintf(g_info.storage_error, sizeof g_info.storage_error,
                  "storing %s failed: %s; putting back the earlier %s failed too (%s), so "
                  "certificate.pem and private.key may not match",
                  why.name, std::strerror(why.error), why.not_restored,
                  std::strerror(why.restore_error));
  }
}

}  // namespace

void clear_finalize_info() { std::memset(&g_info, 0, sizeof g_info); }

const char *finalize_info_json() {
  JsonWriter w(g_finalize_info_out);
  if (!g_info.issued) return g_finalize_info_out;
  w.raw("{\"stored\":").raw(g_info.stored ? "true" : "false");
  w.raw(",\"certificate_file\":").str(g_info.certificate_file);
  w.raw(",\"private_key_file\":").str(g_info.private_key_file);
  // The error text names files and the system's reasons: escape it fully.
  w.raw(",\"storage_error\":").str_escaped(g_info.storage_error).raw("}");
  return g_finalize_info_out;
}

int client_finalize() {
  clear_error();
  clear_finalize_info();
  if (!text_is(g.state, "validated") && !text_is(g.state, "ordered")) {
    acme_set_error("order not validated");
    return -1;
  }
  if (g.domain_count <= 0) {
    acme_set_error("no domains ordered");
    return -1;
  }
  // The new key stays here until its chain has arrived and been checked;
  // until then the getters keep handing out the earlier pair.
  PkKey key;
  const CertKeyChoice &choice = g_cert_key_choice;
  if (choice.reuse_pem.empty() ? gen_key(key, choice.type) != 0
                               : parse_private_key(choice.reuse_pem, "private_key", key) != 0)
    return -1;
  // Wiped on every path: it holds the private key.
  struct PemBuffer {
    unsigned char bytes[sizeof g_key_pem];
    ~PemBuffer() { mbedtls_platform_zeroize(bytes, sizeof bytes); }
  } pem_buffer;
  unsigned char(&pem)[sizeof g_key_pem] = pem_buffer.bytes;
  if (mbedtls_pk_write_key_pem(key.get(), pem, sizeof pem) != 0) {
    acme_set_error("cert key PEM write failed");
    return -1;
  }
  unsigned char der[kMaxCsrDer];
  int der_len = build_csr(key, der);
  if (der_len < 0) return -1;
  if (submit_csr(der + sizeof der - der_len, der_len) != 0) return -1;
  if (wait_for_certificate() != 0) return -1;
  Response r;
  std::string_view chain;
  if (download_certificate(key, r, &chain) != 0) return -1;
  const char *key_pem = (const char *)pem;
  StoreFailure why;
  const int stored = write_files(g.storage_dir, {{"certificate.pem", chain, false},
                                                 {"private.key", key_pem, true}},
                                 &why);
  note_storage(stored, why);
  take_pair(key, chain, key_pem);
  set_state("issued");
  return 0;
}

}  // namespace quivarel

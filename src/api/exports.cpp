// SPDX-License-Identifier: Apache-2.0
// The C edge: each exported function converts nothing, calls one internal
// function and makes sure no exception crosses into the host.
#include "quivarel-acme.h"

#include <new>

#include "acme/account.h"
#include "acme/challenges.h"
#include "acme/client.h"
#include "acme/directory.h"
#include "base/error.h"
#include "acme/finalize.h"
#include "acme/init.h"
#include "acme/order.h"
#include "acme/persist.h"
#include "acme/problem.h"
#include "acme/renewal.h"
#include "acme/revoke.h"
#include "acme/sleep.h"
#include "acme/status.h"
#include "acme/validate.h"
#include "base/b64url.h"
#include "base/version.h"
#include "dns/txt_query.h"
#include "http/https_client.h"

namespace {

template <typename Fn>
int guarded(Fn fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    acme_set_error("oom");
  } catch (...) {
    acme_set_error("internal error");
  }
  return -1;
}

template <typename Fn>
const char *guarded_text(Fn fn) noexcept {
  try {
    return fn();
  } catch (...) {
    quivarel::g_json_out[0] = '\0';
    return quivarel::g_json_out;
  }
}

// A call that talks to the authority: the problem kept for the host is the
// one behind this call's failure, and none after a success.
template <typename Fn>
int authority_call(Fn fn) noexcept {
  quivarel::clear_problem();
  const int rc = guarded(fn);
  if (rc == 0) quivarel::clear_problem();
  return rc;
}

}  // namespace

extern "C" {

QVACME_EXPORT const char *acme_version(void) { return QUIVAREL_VERSION; }

QVACME_EXPORT const char *acme_last_error(void) { return quivarel::g_err; }

QVACME_EXPORT const char *acme_status(void) {
  return guarded_text([] { return quivarel::build_status(); });
}

QVACME_EXPORT int acme_init(const char *config_json) {
  return authority_call([&] { return quivarel::client_init(config_json); });
}

QVACME_EXPORT int acme_reset(void) {
  return authority_call([] { return quivarel::client_reset(); });
}

QVACME_EXPORT int acme_order(const char *domains_json) {
  return authority_call([&] { return quivarel::client_order(domains_json); });
}

QVACME_EXPORT const char *acme_directory_info(void) {
  return guarded_text([] { return quivarel::directory_info(); });
}

QVACME_EXPORT const char *acme_persist_records(const char *domains_json) {
  quivarel::clear_problem();
  return guarded_text([&] {
    const char *list = quivarel::persist_records_json(domains_json);
    if (list) return list;
    quivarel::g_json_out[0] = '\0';
    return static_cast<const char *>(quivarel::g_json_out);
  });
}

QVACME_EXPORT const char *acme_get_dns_challenges(void) {
  quivarel::clear_error();
  return guarded_text([] { return quivarel::challenges_to_json(0); });
}

QVACME_EXPORT const char *acme_check_dns(void) {
  quivarel::clear_error();
  return guarded_text([] { return quivarel::challenges_to_json(1); });
}

QVACME_EXPORT int acme_validate(void) {
  return authority_call([] { return quivarel::client_validate(); });
}

QVACME_EXPORT int acme_finalize(void) {
  return authority_call([] { return quivarel::client_finalize(); });
}

QVACME_EXPORT void acme_cancel(void) { quivarel::request_cancel(); }

QVACME_EXPORT const char *acme_get_certificate(void) { return quivarel::g_cert_pem; }

QVACME_EXPORT const char *acme_get_private_key(void) { return quivarel::g_key_pem; }

QVACME_EXPORT const char *acme_finalize_info(void) { return quivarel::finalize_info_json(); }

QVACME_EXPORT int acme_renewal_info(const char *cert_pem) {
  return authority_call([&] { return quivarel::client_renewal_info(cert_pem); });
}

QVACME_EXPORT const char *acme_get_renewal_info(void) { return quivarel::renewal_info_json(); }

QVACME_EXPORT const char *acme_order_info(void) { return quivarel::order_info_json(); }

QVACME_EXPORT int acme_find_account(void) {
  return authority_call([] { return quivarel::client_find_account(); });
}

QVACME_EXPORT const char *acme_account_url(void) { return quivarel::account_url(); }

QVACME_EXPORT const char *acme_last_problem(void) { return quivarel::problem_to_json(); }

QVACME_EXPORT int acme_revoke(const char *cert_pem, int reason) {
  return authority_call([&] { return quivarel::client_revoke(cert_pem, nullptr, reason); });
}

QVACME_EXPORT int acme_revoke_with_key(const char *cert_pem, const char *key_pem, int reason) {
  if (!key_pem) {
    quivarel::clear_error();
    acme_set_error("key_pem is NULL");
    return -1;
  }
  return authority_call([&] { return quivarel::client_revoke(cert_pem, key_pem, reason); });
}

QVACME_EXPORT int acme_account_fetch(void) {
  return authority_call([] { return quivarel::client_account_fetch(); });
}

QVACME_EXPORT int acme_account_update(const char *update_json) {
  return authority_call([&] { return quivarel::client_account_update(update_json); });
}

QVACME_EXPORT int acme_account_deactivate(void) {
  return authority_call([] { return quivarel::client_account_deactivate(); });
}

QVACME_EXPORT int acme_account_key_rollover(void) {
  return authority_call([] { return quivarel::client_account_key_rollover(); });
}

QVACME_EXPORT const char *acme_account_info(void) {
  return guarded_text([] { return quivarel::account_info_json(); });
}

QVACME_EXPORT int32_t acme_https_request(const char *method, const char *url,
                                         const char *content_type, const char *body,
                                         int32_t insecure, acme_http_response *resp) {
  return guarded([&] {
    return quivarel::https_request(method, url, content_type, body, insecure, resp);
  });
}

QVACME_EXPORT int32_t acme_dns_txt_query(const char *name, char *slots, int32_t max_slots) {
  try {
    return quivarel::dns_txt_query(name, slots, max_slots);
  } catch (...) {
    return -1;  // this call sets no error text
  }
}

QVACME_EXPORT uint64_t acme_b64url(const unsigned char *in, uint64_t len, char *out) {
  return quivarel::b64url(in, len, out);
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
/* quivarel-acme: TLS certificates from an ACME v2 (RFC 8555) authority,
 * proving each domain name with the dns-01 or the dns-persist-01 challenge.
 *
 * Conventions of this interface:
 *  1. Functions returning int give 0 on success and -1 on failure; the reason
 *     is then in acme_last_error(), a one-line text of at most 1023 chars.
 *  2. Returned texts point into library-owned buffers: the pointer is the same
 *     on every call and the text stays valid until the next call that
 *     rewrites that buffer. Never free them.
 *  3. acme_http_response.body is a heap block owned by the caller after a
 *     successful acme_https_request; release it with free(). A failed call
 *     leaves no body.
 *  4. The library holds one client per process and is not thread-safe: call
 *     it from one thread at a time. Every call blocks until it is done. A
 *     process forked after acme_init may go on with the client: the first
 *     random bytes it needs reseed the generator from fresh entropy.
 *  5. Every JSON text the library writes is valid UTF-8: a byte sequence that
 *     is not UTF-8 is written as \ufffd, and a character cut off at the end
 *     of a fixed-width field is left out.
 */
#ifndef QUIVAREL_ACME_H_
#define QUIVAREL_ACME_H_

#include <stdint.h>

#if defined(QVACME_BUILDING)
#define QVACME_EXPORT __attribute__((visibility("default")))
#else
#define QVACME_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One HTTP response. Zeroed by every acme_https_request before anything else. */
typedef struct acme_http_response {
  int32_t status;         /* HTTP status code, 0 until a response was parsed */
  char *body;             /* heap block, NUL-terminated; free() it; NULL after a failure */
  uint64_t body_len;      /* body bytes without the NUL */
  char nonce[256];        /* Replay-Nonce header, empty when absent */
  char location[512];     /* Location header, empty when absent */
  char content_type[128]; /* Content-Type header, empty when absent */
} acme_http_response;

/* The constant text "1.0.0". */
QVACME_EXPORT const char *acme_version(void);
/* The message of the latest failure, or "" after one of the calls that clear it. */
QVACME_EXPORT const char *acme_last_error(void);
/* Replaces the error text (printf format, cut at 1023 characters). */
QVACME_EXPORT void acme_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* JSON object: {"state":..,"order_status":..,"domains":[..],"error":..}. */
QVACME_EXPORT const char *acme_status(void);

/* config_json: {"directory_url":..., "email":..., "storage_dir":..., "insecure":...,
 * "account_key":..., "ca_file":..., "dns_resolvers":[...], "eab_kid":..., "eab_hmac_key":...,
 * "eab_alg":..., "reuse_connections":..., "poll":..., "proxy":..., "no_proxy":...}.
 * Fetches the directory and loads or creates the account key file: account_key
 * (missing directories made 0700; a key that cannot be stored there fails), or
 * else storage_dir/account.key. Processes creating the same file at once end
 * with one key. When the key file's ".next" (the new key of an unfinished
 * rollover) exists, the authority is asked which of the two keys the account
 * has and the change is completed or dropped; -1, keeping both, when it
 * cannot be told or neither is an account's.
 * eab_kid and eab_hmac_key (base64url, as the authority hands it out) bind the
 * new account to an external account; eab_alg is "HS256" (default), "HS384" or "HS512".
 * "proxy":"http://[user:password@]host[:port]" (port 1080 by default, user
 * and password percent-encoded) sends every request through that HTTP proxy
 * by CONNECT, except to the hosts "no_proxy" names (curl's list: names and
 * their subdomains, addresses, CIDR ranges, "*"); TLS and its checks run
 * inside the tunnel. Errors and the log name the proxy, never its password.
 * "verbose":true writes one line to stderr per HTTPS request from then on,
 * "METHOD URL STATUS MS ms" (" via proxy HOST:PORT" after it through a proxy;
 * "failed" without a whole response) after
 * "verbose_prefix" (default "quivarel-acme: "); never a header or body.
 * Faster paths, each off unless asked for: "reuse_connections":true keeps the
 * connection to the authority open between the library's own requests
 * (HTTP/1.1 persistent, "Connection: keep-alive"; a connection found closed
 * is reopened once, resuming the TLS session); acme_https_request never
 * reuses anything. "poll":"adaptive" polls the order in each round of
 * acme_validate, the first rounds after pauses of 0.01, 0.99 and 1.5 s,
 * then 3 s: "ready" marks every authorization valid; once the order says
 * anything but "pending", and in the last round, the undecided
 * authorizations are fetched themselves, in that round and after, so an
 * invalid one is reported as the fixed polling reports it. acme_finalize
 * polls the order after the same pauses up to 2 s. A Retry-After (up to
 * 60 s) is the least pause, within 30 rounds for the authorizations and
 * 30 polls for the order; "fixed"
 * (default) waits 3 s before each authorization poll, one authorization
 * after another, and 2 s before each order poll. */
QVACME_EXPORT int acme_init(const char *config_json);
/* Starts over with the configuration of the last acme_init. */
QVACME_EXPORT int acme_reset(void);
/* domains_json: {"domains":["example.org","*.example.org"], "profile":...,
 * "replaces":..., "key_type":..., "private_key":..., "challenge":...,
 * "persist_until":N}, 1 to 16 names of at most 253 characters each (more
 * names, or a longer one, are refused before anything is sent; every such
 * order can be finalized with every key_type);
 * "profile" (optional) must be one the directory offers; "replaces"
 * (optional) is the cert_id (see acme_renewal_info) of the certificate this
 * order renews. "key_type" (optional) is the certificate key acme_finalize
 * makes: "ec256" (default, P-256), "ec384", "rsa2048", "rsa3072" or
 * "rsa4096". "private_key" (optional) is an existing key as PEM text that
 * acme_finalize certifies instead of making one; it must be of key_type when
 * that is given, its public half must belong to its private half, and it
 * must not be revoked for keyCompromise by this process.
 * "challenge" is "dns-01" (the default) or "dns-persist-01":
 * then each record of the challenge list is the persistent one, named
 * "_validation-persist.<name>" and holding "<issuer>; accounturi=<account
 * URL>", with "; policy=wildcard" when the order holds the name's wildcard
 * and "; persistUntil=N" when "persist_until" (seconds since 1970) is given;
 * the issuer is the first of the challenge's "issuerDomainNames" (or the
 * first draft's "issuer-domain-names"; lower-cased, without a trailing dot).
 * When the directory's meta carries "accountHashPrefix", the accounturi is
 * "<prefix>sha-256/<base64url(SHA-256(len || name || thumbprint || account
 * URL))>" over the name the record is at; a prefix that could not start
 * that value refuses the order before anything is sent. "ancestor_domain"
 * (optional, with dns-persist-01) proves the names below it with the
 * wildcard record at that ancestor and sends "ancestorDomain" in their
 * challenge answers. An issuer list of more than 10
 * names, or holding anything but LDH domain names, and an account URL that
 * is not an https URL of printable ASCII without ';' or '"', refuse the
 * order: such texts could add parameters to the record.
 * Challenges of other types are passed over, whatever they hold.
 * Registers the account when needed, creates the order, reads every authorization. */
QVACME_EXPORT int acme_order(const char *domains_json);
/* JSON object about the latest acme_order, failed or not (emptied as it
 * starts): {"replaces":..,"replaces_dropped":..}. "replaces" is the
 * identifier it was given ("" for none, or when the call failed before
 * reading it); "replaces_dropped" is "" or why the order was created without
 * it after the authority refused it: "alreadyReplaced", "conflict" (HTTP 409),
 * "malformed", "serverInternal" (an HTTP 5xx answer of that type) or
 * "unauthorized" (HTTP 403 of that type: a certificate another account
 * ordered). */
QVACME_EXPORT const char *acme_order_info(void);
/* Asks the authority, without creating one, for the account of the account
 * key that acme_init loaded (newAccount with onlyReturnExisting); 0 when it
 * exists, its URL then held for later orders (see acme_account_url). Fails
 * for a key that acme_init has just made, before any request. */
QVACME_EXPORT int acme_find_account(void);
/* The URL of the account that acme_order or acme_find_account found or
 * created since the last acme_init, or "". */
QVACME_EXPORT const char *acme_account_url(void);
/* JSON object describing the authority, from the directory read by acme_init:
 * {"profiles":{"name":"description",..},"external_account_required":bool,
 * "renewal_info":bool,"terms_of_service":..,"caa_identities":[..],"website":..,
 * "account_hash_prefix":..,"proxy":"proxy HOST:PORT"} (a text the directory
 * lacks is ""; a prefix means its dns-persist-01 records carry the hashed
 * accounturi; "proxy" names the proxy the authority is reached through, ""
 * when directly). "" until acme_init has succeeded. Shares
 * its buffer with acme_status and the challenge lists; sets no error text. */
QVACME_EXPORT const char *acme_directory_info(void);

/* JSON array of {"domain","txt_name","txt_value","status"}: the records to publish. */
QVACME_EXPORT const char *acme_get_dns_challenges(void);
/* The dns-persist-01 records for domains_json ({"domains":[..],
 * "persist_until":N}, as for acme_order), before any order: JSON array of
 * {"domain","wildcard","txt_name","txt_value"}, one per base name (a name and
 * its wildcard share one record, with the policy). Needs acme_init; registers
 * the account when none is held; the issuer is the directory's first
 * "issuerDomainNames" entry, else its first CAA identity; the accounturi is
 * hashed as for acme_order when the directory gives "accountHashPrefix".
 * With "earlier_keys":true each entry also holds "earlier_values": the
 * texts over the keys a rollover put aside beside the account key, newest
 * first (empty for the plain accounturi, which no key changes).
 * "" with the error text set on failure. */
QVACME_EXPORT const char *acme_persist_records(const char *domains_json);
/* The same list with "found":1 when any TXT text at txt_name, however many
 * there are, equals txt_value, else "found":0. */
QVACME_EXPORT const char *acme_check_dns(void);
/* Answers the challenges and waits until every authorization is valid. */
QVACME_EXPORT int acme_validate(void);
/* Certificate key (new, of the order's key_type, or the order's
 * private_key), signing request, issuance, download, a check that the
 * chain parses and is for the new key; writes storage_dir/certificate.pem and
 * storage_dir/private.key. A failure leaves the earlier pair, files and texts.
 * Files that cannot be written are no failure: the getters hand out the new
 * pair all the same, and acme_finalize_info says what became of the files. */
QVACME_EXPORT int acme_finalize(void);
/* JSON object about the files of the latest acme_finalize, "" unless it
 * succeeded: {"stored":bool,"certificate_file":..,"private_key_file":..,
 * "storage_error":..}. stored false: the new pair is in memory only, the two
 * paths are "" and storage_error says why; the files hold what they held
 * before, unless storage_error says they may not match. Emptied by acme_reset. */
QVACME_EXPORT const char *acme_finalize_info(void);
/* Cuts the library's waits short within a fraction of a second: the
 * polling pauses of acme_validate and acme_finalize ("cancelled while
 * waiting for the authorizations" or "... for the certificate") and every
 * network wait of any call, acme_https_request and acme_dns_txt_query
 * included (connect, TLS handshake, write, read: "cancelled while waiting
 * for HOST"; a TXT lookup just finds nothing). The wait under way, or the
 * next one when none is, ends and the call returns -1, leaving the state as
 * any failure at that point does. Only the host name lookup before a
 * connection is not cut short. The cancel stays in force for every later
 * wait until the next acme_init or acme_reset. Safe to call from a signal
 * handler or another thread: it only sets a flag. */
QVACME_EXPORT void acme_cancel(void);
/* PEM chain of the last successful acme_finalize, or "". */
QVACME_EXPORT const char *acme_get_certificate(void);
/* PEM key of that chain's leaf certificate, or "". */
QVACME_EXPORT const char *acme_get_private_key(void);

/* Renewal information (RFC 9773) for the first certificate of cert_pem, from
 * the directory's renewalInfo with an unauthenticated GET; needs acme_init.
 * Fails on a certificate without an Authority Key Identifier, a directory
 * without renewalInfo, or an answer that is no window (end not after start). */
QVACME_EXPORT int acme_renewal_info(const char *cert_pem);
/* The answer of the latest successful acme_renewal_info, "" otherwise:
 * {"cert_id":..,"suggested_window":{"start":..,"end":..},"explanation_url":..,
 * "retry_after":N}; times as the authority sent them (RFC 3339), retry_after
 * in seconds from its Retry-After (0 without one). The library never waits. */
QVACME_EXPORT const char *acme_get_renewal_info(void);
/* The authority's answer behind the failure of the latest acme_init,
 * acme_reset, acme_order, acme_validate, acme_finalize or acme_renewal_info:
 * {"status":N,"type":..,"detail":..,"subproblems":[{"type":..,"detail":..,
 * "identifier":{"type":..,"value":..}}],"retry_after":N}; "{}" after a success
 * or a failure without such an answer. status is the HTTP status (for an
 * invalid challenge, its error's own status); retry_after in seconds from now. */
QVACME_EXPORT const char *acme_last_problem(void);

/* Revokes the first certificate of cert_pem, signed by the account key (the
 * account that ordered it must be the one of storage_dir's account key);
 * needs acme_init; certificates of up to 16 KiB of DER are taken. reason is
 * an RFC 5280 reason code: 0 unspecified,
 * 1 keyCompromise, 3 affiliationChanged, 4 superseded, 5 cessationOfOperation;
 * any other is refused before sending. After keyCompromise, acme_order
 * refuses the certificate's key as private_key for the rest of the process.
 * A revocation whose answer is lost is sent once more: alreadyRevoked to that
 * second request counts as revoked; to a first request it is a refusal. */
QVACME_EXPORT int acme_revoke(const char *cert_pem, int reason);
/* The same, signed by the certificate's own private key (key_pem, PEM: EC on
 * P-256 or P-384, or RSA), for a certificate whose account is lost; needs
 * acme_init but no account. A key that is not the certificate's, or whose
 * public half does not belong to its private half, is refused before
 * sending; error texts never quote the key. */
QVACME_EXPORT int acme_revoke_with_key(const char *cert_pem, const char *key_pem, int reason);
/* The account calls below need acme_init and an account at the authority
 * for the account key (found with onlyReturnExisting; none is created).
 * Each success sets what acme_account_info returns. Like acme_find_account
 * and acme_order, they first settle a key rollover left unfinished (see
 * acme_init). */
/* Reads the account. */
QVACME_EXPORT int acme_account_fetch(void);
/* update_json: {"contact":["mailto:a@example.org",..]} replaces the
 * account's contacts; an empty array removes them. */
QVACME_EXPORT int acme_account_update(const char *update_json);
/* Deactivates the account for good; the authority refuses it from then on. */
QVACME_EXPORT int acme_account_deactivate(void);
/* Rolls the account key over: a new P-256 key, sent to the directory's
 * keyChange (inner JWS by the new key, outer by the old). The new key is
 * stored (synced) as account.key.next before sending and removed when
 * refused (4xx); once accepted, the old file is kept as
 * account.key.replaced-<UTC YYYYmmddTHHMMSSZ> and account.key.next is
 * renamed to account.key. After any other outcome (no answer, a cancel, a
 * 5xx) the authority is asked which key the account has, and the change is
 * completed (0) or dropped (-1); when that cannot be told, -1 with both
 * files kept, and the next acme_init or account lookup settles it. When the
 * rename fails the call returns -1 saying so, and the client goes on with
 * the new key, which account.key.next still holds. */
QVACME_EXPORT int acme_account_key_rollover(void);
/* JSON object of the account as the latest successful account call saw it:
 * {"account_url":..,"status":..,"contact":[..]} (texts as the authority sent
 * them), "" before one; emptied by acme_init and acme_reset. */
QVACME_EXPORT const char *acme_account_info(void);

/* One HTTPS/1.1 request on a connection of its own, with a full TLS
 * handshake and "Connection: close"; nothing is taken from earlier requests
 * or kept for later ones, whatever "reuse_connections" says. Returns 0 when a
 * whole response arrived, whatever its status; the caller frees resp->body.
 * A request other than GET or HEAD that got no byte of answer fails with "no
 * answer from HOST to METHOD URL; it may have been carried out: REASON"; it is
 * never sent twice. */
QVACME_EXPORT int32_t acme_https_request(const char *method, const char *url,
                                         const char *content_type, const char *body,
                                         int32_t insecure, acme_http_response *resp);
/* TXT texts of name into slots of 256 bytes each; returns how many, or -1. */
QVACME_EXPORT int32_t acme_dns_txt_query(const char *name, char *slots, int32_t max_slots);
/* Unpadded base64url of len bytes into out (room for ceil(4*len/3)+1); returns the length. */
QVACME_EXPORT uint64_t acme_b64url(const unsigned char *in, uint64_t len, char *out);

#ifdef __cplusplus
}
#endif

#endif /* QUIVAREL_ACME_H_ */

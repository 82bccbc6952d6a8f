// SPDX-License-Identifier: Apache-2.0
// One HTTPS/1.1 request per call (Mbed TLS): by default over a connection
// of its own that closes with the answer; asked for, over the connection the
// previous request left open, resuming TLS sessions when it must reconnect.
#ifndef QUIVAREL_HTTP_HTTPS_CLIENT_H_
#define QUIVAREL_HTTP_HTTPS_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_response.h"
#include "http/proxy.h"
#include "quivarel-acme.h"

namespace quivarel {

// What a request may take from earlier ones and leave for later ones.
enum class Persist {
  kNone,   // nothing: a new connection, a full handshake, "Connection: close"
  kReuse,  // the kept connection and TLS sessions, "Connection: keep-alive"
};
inline Persist persist_if(bool on) { return on ? Persist::kReuse : Persist::kNone; }

// What a request does at the server, which decides whether it may go twice.
enum class Effect {
  kByMethod,   // GET and HEAD only read; anything else may change state
  kReadsOnly,  // a POST that only reads (an ACME POST-as-GET, an account lookup)
};

// Behind acme_https_request: 0 when a whole response arrived (any status),
// -1 with the error text set. The record is zeroed first; a failure leaves
// no body. The URL is checked before anything is sent (parse_https_url); the
// answer is read until the body its head announces is complete, or until
// the stream ends when it announces neither a length nor chunking, and a
// shorter body fails (parse_http_response). extras, when given, receives the
// further headers the library reads, and on failure whether the answer was
// lost (ResponseExtras::unanswered). The connection tries every address
// the host (or the proxy) resolves to, in getaddrinfo's order, the next one
// beside the earlier ones after a short delay (RFC 8305), as one step of
// the limits below. A cancel (base/cancel.h) ends any wait
// of the exchange (connect, handshake, write, read) within a fraction of a
// second with "cancelled while waiting for <host>"; the host name lookup
// before it is not cut short.
//
// With Persist::kReuse, the request goes over the connection that the
// previous such request to the same host text, port text, anchor set and
// insecure flag left open, when there is one and nothing has arrived on it
// since. A kept connection that turns out closed is reopened once, the
// request sent again, only when the server cannot have acted on it: it was
// reset before a byte of the request went out, or the request only reads
// (effect) and no byte of answer came (no cancel or time limit either). A
// request that may change state and got no byte of answer fails with "no
// answer from <host> to <method> <url>; it may have been carried out:
// <why>", on any connection. The connection is kept after an HTTP/1.1
// answer without "Connection: close" whose end its framing marked (a
// length, no body, or the last chunk) and after which nothing else has
// arrived: bytes beyond an answer close it, never taken as the next one.
// New connections offer the TLS session (TLS 1.3 tickets, TLS 1.2 tickets
// or session identifiers) kept for the same four, never shared between
// them. A request that fails after its URL was accepted drops its host's
// session; a change of the anchors or of the insecure flag drops all.
// With Persist::kNone nothing is taken or kept.
int https_request(const char *method, const char *url, const char *content_type,
                  const char *body, int insecure, acme_http_response *resp,
                  ResponseExtras *extras = nullptr, Persist persist = Persist::kNone,
                  Effect effect = Effect::kByMethod);

// One line on stderr per request from now on, prefix then "METHOD URL
// STATUS MS ms", and " via <proxy label>" when it went through the proxy
// ("failed" for a request that got no whole response; the
// URL's control bytes shown as '?'), never a header or body; nullptr turns
// it off. The configuration member "verbose" sets it.
void set_request_log(const char *prefix);

// Drops every session kept for resumption and the kept connection (a new
// client starts afresh).
void forget_tls_sessions();

// TCP connections opened so far in this process.
uint64_t connections_opened();

// Certificate chains checked so far in this process, one per full
// handshake with verification on; a resumed handshake checks none.
uint64_t verified_chains();

// Trust anchors for every later request: a PEM text (one or more
// certificates; the terminating NUL may be counted in len or not). Returns 0,
// or -1 with the error text set when it holds no certificate Mbed TLS can
// parse; the anchors in force then stay. The text is parsed here, once, and
// the chain is shared by the requests that follow. use_builtin_roots()
// restores the default, ACME_CA_PEM (parsed on first use). Requests with the
// insecure flag use no anchors at all. Both drop every kept session.
int set_trust_anchors_pem(const char *pem, std::size_t len);
void use_builtin_roots();

// Bound on every wait without progress (connect, handshake, write, read);
// a request that hits it fails with a message naming the host and saying it
// timed out.
constexpr int kDefaultIoTimeoutMs = 30000;
void set_io_timeout_ms(int ms);  // tests lower it; ms <= 0 restores the default

// Bound on one whole exchange (connect, handshake, send, receive), so that a
// peer trickling bytes cannot hold a call; a request that hits it fails with
// "<host>: no complete response within <n> s" (or "<n> ms" when the limit is
// no whole number of seconds). Host name resolution counts toward it but is
// not cut short. The per-step limit above bounds each wait without progress.
constexpr int kDefaultExchangeDeadlineMs = 180000;
void set_exchange_deadline_ms(int ms);  // tests lower it; ms <= 0 restores the default

// Requests from now on go through proxy, by a CONNECT tunnel, except those
// to a host that no_proxy covers (bypasses_proxy); a null proxy means
// direct connections. The proxy's password is kept, wiped when replaced,
// and never shown: messages and the request log name proxy->label. The
// authority's name and chain are checked inside the tunnel as on a direct
// connection; kept connections and sessions are kept per proxy too. A
// refused tunnel fails with "<label> refused CONNECT <host>:<port>: <status>
// <reason>" (with a hint for 407), an answer cut, oversized (over
// kMaxProxyAnswerBytes), malformed or followed by stray bytes with a
// message naming the proxy, within the same limits and cancel.
void set_proxy(const ProxyUrl *proxy, const std::string &no_proxy);
constexpr std::size_t kMaxProxyAnswerBytes = 16384;
// The label of the proxy a request to url goes through; "" when it goes
// direct (or url is no https URL).
std::string proxy_label_for(const char *url);

// Responses larger than this fail instead of growing without bound.
constexpr std::size_t kMaxResponseBytes = 16u << 20;

}  // namespace quivarel

#endif  // QUIVAREL_HTTP_HTTPS_CLIENT_H_

// SPDX-License-Identifier: Apache-2.0
// rfc2136: dynamic updates, signed with TSIG when a key is given, sent to
// the zone's primary server (the MNAME of its SOA, or RFC2136_SERVER).
// ldns builds, signs and reads the messages; the exchange itself is ours,
// so a stop signal and the time limit end it as they end every other wait
// of qvacme's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <mbedtls/base64.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include "dns/providers/provider.h"
#include "shared/shared_library.h"
#include "shared/stop.h"
#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {
namespace {

// What is called here from ldns, without the "ldns_": functions, and the
// table of rcode names (rcodes).
#define QVACME_LDNS_SYMBOLS(X)                                                                            \
  X(dname_new_frm_str) X(lookup_by_id) X(pkt2wire) X(pkt_answer) X(pkt_authority) X(pkt_free)            \
  X(pkt_get_rcode) X(pkt_query_new_frm_str) X(pkt_set_random_id) X(pkt_tsig) X(pkt_tsig_sign)             \
  X(pkt_tsig_verify) X(rdf2native_int16) X(rdf2str) X(rdf_clone) X(rdf_data) X(rdf_deep_free) X(rdf_size) \
  X(rr_get_type) X(rr_list_deep_free) X(rr_list_new) X(rr_list_push_rr) X(rr_list_rr) X(rr_list_rr_count) \
  X(rr_new_frm_str) X(rr_owner) X(rr_rd_count) X(rr_rdf) X(rr_set_class) X(rr_set_ttl) X(update_pkt_new)  \
  X(wire2pkt) X(rcodes)

struct Ldns {
#define QVACME_LDNS_POINTER(name) decltype(&::ldns_##name) name = nullptr;
  QVACME_LDNS_SYMBOLS(QVACME_LDNS_POINTER)
#undef QVACME_LDNS_POINTER
  std::string why;  // "" once loaded
};

// Loaded when the provider is made, by whichever thread comes first.
const Ldns& ldns() {
  static const Ldns loaded = [] {
    Ldns l;
    SharedLibrary library("libldns.so.3");
#define QVACME_LDNS_BIND(name) library.bind(l.name, "ldns_" #name);
    QVACME_LDNS_SYMBOLS(QVACME_LDNS_BIND)
#undef QVACME_LDNS_BIND
    l.why = library.why();
    return l;
  }();
  return loaded;
}

const std::string& load_ldns() { return ldns().why; }

constexpr auto kRetransmit = std::chrono::seconds(2);
constexpr uint16_t kFudge = 300;

// ldns objects freed on every path.
struct Pkt {
  ldns_pkt* p = nullptr;
  ~Pkt() {
    if (p) ldns().pkt_free(p);
  }
};
struct Rdf {
  ldns_rdf* r = nullptr;
  ~Rdf() {
    if (r) ldns().rdf_deep_free(r);
  }
};

struct Server {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // as given, for messages
};

// "192.0.2.1", "192.0.2.1:5353", "[2001:db8::1]:53" or "2001:db8::1";
// default_port where none is given.
bool parse_server(const std::string& given, int default_port, Server& out) {
  std::string host = given, port = std::to_string(default_port);
  if (!given.empty() && given[0] == '[') {
    const size_t close = given.find(']');
    if (close == std::string::npos) return false;
    host = given.substr(1, close - 1);
    if (close + 1 < given.size()) {
      if (given[close + 1] != ':') return false;
      port = given.substr(close + 2);
    }
  } else if (given.find(':') == given.rfind(':') && given.find(':') != std::string::npos) {
    host = given.substr(0, given.find(':'));
    port = given.substr(given.find(':') + 1);
  }
  addrinfo hints{}, *found = nullptr;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  std::memcpy(&out.addr, found->ai_addr, found->ai_addrlen);
  out.len = found->ai_addrlen;
  freeaddrinfo(found);
  out.text = given;
  return true;
}

// The first nameserver of /etc/resolv.conf, for the lookups when neither
// --resolver nor RFC2136_SERVER says where to ask.
std::string system_resolver() {
  std::ifstream in("/etc/resolv.conf");
  std::string word, line;
  while (std::getline(in, line)) {
    if (line.rfind("nameserver", 0) != 0) continue;
    const size_t from = line.find_first_not_of(" \t", 10);
    if (from == std::string::npos) continue;
    return line.substr(from, line.find_first_of(" \t\r", from) - from);
  }
  return "127.0.0.1";
}

// Sends query to server over UDP and waits for the reply with its id,
// sending again every 2 s, until limit_seconds are over or a stop signal.
bool exchange(const Server& server, const std::vector<uint8_t>& query, int limit_seconds, std::vector<uint8_t>& reply,
              std::string& why) {
  const int fd = socket(server.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server.addr), server.len) != 0) {
    why = server.text + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  const auto start = Clock::now();
  const auto give_up = start + std::chrono::seconds(limit_seconds > 0 ? limit_seconds : 120);
  const unsigned stops_before = stop_count();
  auto resend_at = Clock::now();
  bool ok = false;
  for (;;) {
    const auto now = Clock::now();
    // Only a stop during the exchange ends it: the cleanup after a stop
    // still runs, under the time limit.
    if (stop_count() != stops_before) {
      why = "interrupted by signal " + std::to_string(stop_signal());
      break;
    }
    if (now >= give_up) {
      why = server.text + ": no answer after " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()) + " s";
      break;
    }
    if (now >= resend_at) {
      if (send(fd, query.data(), query.size(), 0) < 0 && errno != EAGAIN && errno != ECONNREFUSED) {
        why = server.text + ": " + std::strerror(errno);
        break;
      }
      resend_at = now + kRetransmit;
    }
    uint8_t buf[65535];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 12 && buf[0] == query[0] && buf[1] == query[1] && (buf[2] & 0x80)) {
      reply.assign(buf, buf + n);
      ok = true;
      break;
    }
    // ECONNREFUSED: nothing listens there (yet); the next send tries again.
    wait_for_wakeup(fd, std::min(resend_at, give_up) - Clock::now());
  }
  close(fd);
  return ok;
}

// The packet as wire, or false.
bool to_wire(ldns_pkt* pkt, std::vector<uint8_t>& out) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns().pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) return false;
  out.assign(wire, wire + size);
  LDNS_FREE(wire);
  return true;
}

// name as ldns wants it, with the final dot.
std::string absolute(const std::string& name) { return !name.empty() && name.back() == '.' ? name : name + "."; }

std::string rdf_text(const ldns_rdf* rdf) {
  char* s = rdf ? ldns().rdf2str(rdf) : nullptr;
  std::string out = s ? s : "";
  free(s);
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

// Whether text is a non-empty base64 string that decodes: the check asks
// only for the decoded size, so the secret is never copied.
bool is_base64(const std::string& text) {
  size_t size = 0;
  const int rc = mbedtls_base64_decode(nullptr, 0, &size, reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size());
  return !text.empty() && (rc == 0 || rc == MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) && size > 0;
}

class Rfc2136 : public DnsProvider {
 public:
  Rfc2136(Secrets credentials, const ProviderLimits& limits) : c_(std::move(credentials)), limits_(limits) {}

  std::string present(const std::string& name, const std::string& value) override {
    answered_ = false;
    const std::string why = update(name, value, true);
    // The server answered and refused: nothing of ours is there.
    if (!why.empty() && answered_) refused_.insert({name, value});
    return why;
  }
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    return refused_.count({name, value}) == 0;
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    return update(name, value, false);
  }

  std::string describe() const override {
    if (!is_signed()) return "no TSIG key: updates go unsigned, which the primary must allow from this address";
    const std::string file = c_.get("RFC2136_TSIG_FILE");
    return "TSIG key " + printable(c_.get("RFC2136_TSIG_KEY")) + " (" + algorithm() + ")" +
           (file.empty() ? "" : " from " + printable(file));
  }

  Live is_live(const std::string& name, const std::string& value, std::string& why) override {
    Target t;
    if (!target_of(name, t, why)) return Live::kUnknown;
    std::vector<std::string> values;
    if (!txt_values(t.primary, name, values, why)) return Live::kUnknown;
    for (const auto& v : values)
      if (v == value) return Live::kYes;
    why = "not yet at " + t.primary.text;
    return Live::kNo;
  }

 private:
  struct Target {
    std::string zone;
    Server primary;
  };

  // The secret of a key file is not among those make_provider takes out
  // of every reason: taken out here.
  std::string fail(const std::string& why) const { return c_.secret_part().redacted("rfc2136: " + why); }

  bool is_signed() const { return !c_.get("RFC2136_TSIG_SECRET").empty(); }
  std::string algorithm() const { return c_.get("RFC2136_TSIG_ALGORITHM", "hmac-sha256"); }

  // Asks server a question (recursion desired) and returns the reply.
  bool ask(const Server& server, const std::string& name, ldns_rr_type type, Pkt& reply, std::string& why) const {
    Pkt q;
    if (ldns().pkt_query_new_frm_str(&q.p, absolute(name).c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) !=
        LDNS_STATUS_OK) {
      why = "not a DNS name: " + printable(name);
      return false;
    }
    ldns().pkt_set_random_id(q.p);
    std::vector<uint8_t> wire, answer;
    if (!to_wire(q.p, wire)) {
      why = "cannot build the question for " + printable(name);
      return false;
    }
    if (!exchange(server, wire, limits_.timeout_seconds, answer, why)) return false;
    if (ldns().wire2pkt(&reply.p, answer.data(), answer.size()) != LDNS_STATUS_OK) {
      why = server.text + ": an answer that is not a DNS message";
      return false;
    }
    return true;
  }

  bool txt_values(const Server& server, const std::string& name, std::vector<std::string>& out,
                  std::string& why) const {
    Pkt reply;
    if (!ask(server, name, LDNS_RR_TYPE_TXT, reply, why)) return false;
    const ldns_rr_list* answer = ldns().pkt_answer(reply.p);
    for (size_t i = 0; i < ldns().rr_list_rr_count(answer); ++i) {
      const ldns_rr* rr = ldns().rr_list_rr(answer, i);
      if (ldns().rr_get_type(rr) != LDNS_RR_TYPE_TXT) continue;
      std::string v;
      for (size_t j = 0; j < ldns().rr_rd_count(rr); ++j) {
        const ldns_rdf* rdf = ldns().rr_rdf(rr, j);
        // A character string: its length, then its bytes.
        const uint8_t* d = ldns().rdf_data(rdf);
        if (ldns().rdf_size(rdf) > 0) v.append(reinterpret_cast<const char*>(d + 1), ldns().rdf_size(rdf) - 1);
      }
      out.push_back(v);
    }
    return true;
  }

  // The zone of name and its primary: RFC2136_ZONE and RFC2136_SERVER
  // where given; else from the SOA that the resolver (or RFC2136_SERVER)
  // gives for name, its MNAME looked up there too.
  bool target_of(const std::string& name, Target& t, std::string& why) const {
    const std::string given_server = c_.get("RFC2136_SERVER");
    Server resolver;
    const std::string ask_at = !given_server.empty()       ? given_server
                               : !limits_.resolvers.empty() ? limits_.resolvers[0]
                                                            : system_resolver();
    if (!parse_server(ask_at, 53, resolver)) {
      why = "RFC2136_SERVER \"" + printable(ask_at) + "\" is not IP[:PORT]";
      return false;
    }
    t.zone = c_.get("RFC2136_ZONE");
    std::string mname;
    if (t.zone.empty() || given_server.empty()) {
      Pkt reply;
      if (!ask(resolver, name, LDNS_RR_TYPE_SOA, reply, why)) return false;
      const ldns_rr* soa = nullptr;
      for (const ldns_rr_list* list : {ldns().pkt_answer(reply.p), ldns().pkt_authority(reply.p)})
        for (size_t i = 0; !soa && i < ldns().rr_list_rr_count(list); ++i)
          if (ldns().rr_get_type(ldns().rr_list_rr(list, i)) == LDNS_RR_TYPE_SOA) soa = ldns().rr_list_rr(list, i);
      if (!soa) {
        why = "no zone found for " + name + ": " + resolver.text + " gave no SOA";
        return false;
      }
      if (t.zone.empty()) t.zone = rdf_text(ldns().rr_owner(soa));
      mname = rdf_text(ldns().rr_rdf(soa, 0));
    }
    if (!given_server.empty()) {
      t.primary = resolver;
      return true;
    }
    // The primary by its name: its address from the same resolver.
    Pkt reply;
    if (!ask(resolver, mname, LDNS_RR_TYPE_A, reply, why)) return false;
    const ldns_rr_list* answer = ldns().pkt_answer(reply.p);
    for (size_t i = 0; i < ldns().rr_list_rr_count(answer); ++i) {
      const ldns_rr* rr = ldns().rr_list_rr(answer, i);
      if (ldns().rr_get_type(rr) != LDNS_RR_TYPE_A) continue;
      const std::string address = rdf_text(ldns().rr_rdf(rr, 0));
      if (parse_server(address + ":" + std::to_string(limits_.dns_port), limits_.dns_port, t.primary)) {
        t.primary.text = mname + " (" + address + (limits_.dns_port == 53 ? "" : ":" + std::to_string(limits_.dns_port)) + ")";
        return true;
      }
    }
    why = "the primary " + mname + " of " + t.zone + " has no address (set RFC2136_SERVER)";
    return false;
  }

  std::string update(const std::string& name, const std::string& value, bool add) {
    Target t;
    std::string why;
    if (!target_of(name, t, why)) return fail(why);
    // TXT text: the value is base64url, nothing to escape.
    const std::string rr_text = absolute(name) + " " + std::to_string(ttl()) + " IN TXT \"" + value + "\"";
    ldns_rr* rr = nullptr;
    if (ldns().rr_new_frm_str(&rr, rr_text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK)
      return fail("cannot build the record for " + printable(name));
    if (!add) {
      // Class NONE with TTL 0 deletes exactly this value (RFC 2136, 2.5.4).
      ldns().rr_set_class(rr, LDNS_RR_CLASS_NONE);
      ldns().rr_set_ttl(rr, 0);
    }
    ldns_rr_list* updates = ldns().rr_list_new();
    ldns().rr_list_push_rr(updates, rr);
    Rdf zone;
    zone.r = ldns().dname_new_frm_str(absolute(t.zone).c_str());
    Pkt pkt;
    pkt.p = zone.r ? ldns().update_pkt_new(ldns().rdf_clone(zone.r), LDNS_RR_CLASS_IN, nullptr, updates, nullptr) : nullptr;
    if (!pkt.p) {
      ldns().rr_list_deep_free(updates);
      return fail("cannot build the update of " + t.zone);
    }
    // The packet holds copies of the records (the list is const to ldns).
    ldns().rr_list_deep_free(updates);
    ldns().pkt_set_random_id(pkt.p);
    const std::string key = absolute(c_.get("RFC2136_TSIG_KEY"));
    const std::string algorithm = this->algorithm();
    // ldns reads the secret from a C string: it stays in c_, wiped with it.
    if (is_signed() && ldns().pkt_tsig_sign(pkt.p, key.c_str(), c_.find("RFC2136_TSIG_SECRET")->c_str(), kFudge,
                                          absolute(algorithm).c_str(), nullptr) != LDNS_STATUS_OK)
      return fail("cannot sign the update with the key " + printable(key) +
                  " (RFC2136_TSIG_SECRET must be base64, RFC2136_TSIG_ALGORITHM hmac-sha256, hmac-sha512 or hmac-sha1)");
    std::vector<uint8_t> wire, answer;
    if (!to_wire(pkt.p, wire)) return fail("cannot build the update of " + t.zone);
    if (!exchange(t.primary, wire, limits_.timeout_seconds, answer, why)) return fail("update of " + t.zone + ": " + why);
    Pkt reply;
    if (ldns().wire2pkt(&reply.p, answer.data(), answer.size()) != LDNS_STATUS_OK)
      return fail(t.primary.text + ": an answer that is not a DNS message");
    answered_ = ldns().pkt_get_rcode(reply.p) != LDNS_RCODE_NOERROR;
    const std::string shown_key = printable(c_.get("RFC2136_TSIG_KEY"));
    const std::string where = (add ? "adding to " : "removing from ") + name + " at " + t.primary.text + ": ";
    const ldns_rr* tsig = ldns().pkt_tsig(reply.p);
    const ldns_pkt_rcode rcode = ldns().pkt_get_rcode(reply.p);
    if (tsig && ldns().rr_rd_count(tsig) > 5) {
      const uint16_t error = ldns().rdf2native_int16(ldns().rr_rdf(tsig, 5));
      if (error == 16) return fail(where + "the server refused the signature (BADSIG): wrong RFC2136_TSIG_SECRET");
      if (error == 17)
        // Knot says so also for a key it knows that may not update the zone.
        return fail(where + "the server does not accept the key " + shown_key + " with " + algorithm +
                    " (BADKEY): unknown to it, or not allowed to update " + t.zone);
      if (error == 18) return fail(where + "the server's clock and ours differ by more than " + std::to_string(kFudge) + " s (BADTIME)");
    }
    if (!is_signed() && (rcode == LDNS_RCODE_REFUSED || rcode == LDNS_RCODE_NOTAUTH))
      return fail(where + (rcode == LDNS_RCODE_REFUSED ? "REFUSED" : "NOTAUTH") +
                  ": the server takes no unsigned update of " + t.zone +
                  " from here (give a TSIG key: RFC2136_TSIG_FILE, or RFC2136_TSIG_KEY and RFC2136_TSIG_SECRET)");
    if (rcode == LDNS_RCODE_NOTAUTH && !tsig)
      return fail(where + "NOTAUTH: the key " + shown_key + " is not accepted for " + t.zone);
    if (rcode == LDNS_RCODE_REFUSED)
      return fail(where + "REFUSED: the key " + shown_key + " may not update " + t.zone);
    if (rcode != LDNS_RCODE_NOERROR) {
      ldns_lookup_table* l = ldns().lookup_by_id(*ldns().rcodes, rcode);
      return fail(where + (l ? l->name : "rcode " + std::to_string(rcode)));
    }
    if (!is_signed()) return "";
    // A success must carry the server's signature over our request's.
    const ldns_rdf* query_mac = ldns().pkt_tsig(pkt.p) ? ldns().rr_rdf(ldns().pkt_tsig(pkt.p), 3) : nullptr;
    if (!tsig || !ldns().pkt_tsig_verify(reply.p, answer.data(), answer.size(), key.c_str(),
                                       c_.find("RFC2136_TSIG_SECRET")->c_str(), query_mac))
      return fail(where + "the answer is not signed with the key " + shown_key);
    return "";
  }

  int ttl() const {
    const std::string t = c_.get("RFC2136_TTL", "60");
    return t.find_first_not_of("0123456789") == std::string::npos && t.size() < 7 ? std::stoi(t) : 60;
  }

  Secrets c_;
  ProviderLimits limits_;
  bool answered_ = false;  // the last update was refused by the server
  std::set<std::pair<std::string, std::string>> refused_;
};

// One "key NAME { algorithm ALG; secret "B64"; };" of a BIND key file, as
// tsig-keygen writes it.
struct KeyClause {
  std::string name, algorithm, secret;
  ~KeyClause() { wipe_text(secret); }
};

// The words of BIND's configuration syntax: quoted strings without their
// quotes, the marks { } ; each alone, comments (#, //, /* */) dropped.
// False for a string or comment left open.
bool config_words(const std::string& text, std::vector<std::string>& out) {
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '#' || text.compare(at, 2, "//") == 0) {
      at = std::min(text.find('\n', at), text.size());
    } else if (text.compare(at, 2, "/*") == 0) {
      const size_t end = text.find("*/", at + 2);
      if (end == std::string::npos) return false;
      at = end + 2;
    } else if (c == '"') {
      const size_t end = text.find('"', at + 1);
      if (end == std::string::npos) return false;
      out.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else if (c == '{' || c == '}' || c == ';') {
      out.emplace_back(1, c);
      ++at;
    } else {
      const size_t end = std::min(text.find_first_of(" \t\r\n{};\"#", at), text.size());
      out.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return true;
}

bool parse_key_file(const std::string& text, std::vector<KeyClause>& keys) {
  std::vector<std::string> w;
  const bool ok = config_words(text, w);
  struct Wipe {
    std::vector<std::string>& words;
    ~Wipe() {
      for (auto& word : words) wipe_text(word);
    }
  } wipe{w};
  if (!ok) return false;
  for (size_t i = 0; i < w.size();) {
    if (w[i] != "key" || i + 2 >= w.size() || w[i + 2] != "{") return false;
    KeyClause& k = keys.emplace_back();
    k.name = w[i + 1];
    for (i += 3; i < w.size() && w[i] != "}";) {
      if (i + 2 >= w.size() || w[i + 2] != ";") return false;
      if (w[i] == "algorithm") k.algorithm = lower_case(w[i + 1]);
      else if (w[i] == "secret") k.secret = w[i + 1];
      else return false;
      i += 3;
    }
    if (i + 1 >= w.size() || w[i + 1] != ";" || k.algorithm.empty() || k.secret.empty()) return false;
    i += 2;
  }
  return !keys.empty();
}

// RFC2136_TSIG_FILE: the key (RFC2136_TSIG_KEY's, when that is given)
// read from the file into credentials as the three names would give it.
bool take_key_file(Secrets& credentials, std::string& why) {
  const std::string path = credentials.get("RFC2136_TSIG_FILE");
  if (credentials.has("RFC2136_TSIG_SECRET")) {
    why = "rfc2136: RFC2136_TSIG_FILE and RFC2136_TSIG_SECRET are both given; give one of them";
    return false;
  }
  std::optional<std::string> text = read_secret_file(path, why);
  if (!text) {
    why = "rfc2136: RFC2136_TSIG_FILE " + why;
    return false;
  }
  std::vector<KeyClause> keys;
  const bool parsed = parse_key_file(*text, keys);
  wipe_text(*text);
  if (!parsed) {
    why = "rfc2136: RFC2136_TSIG_FILE " + path + ": not a key file as tsig-keygen writes it (key \"NAME\" { algorithm ALG; secret \"BASE64\"; };)";
    return false;
  }
  const std::string wanted = credentials.get("RFC2136_TSIG_KEY");
  const KeyClause* key = nullptr;
  for (const auto& k : keys)
    if (wanted.empty() ? keys.size() == 1 : absolute(k.name) == absolute(wanted)) key = &k;
  if (!key) {
    why = "rfc2136: RFC2136_TSIG_FILE " + path +
          (wanted.empty() ? ": holds " + std::to_string(keys.size()) + " keys; RFC2136_TSIG_KEY names the one to use"
                          : ": holds no key " + printable(wanted));
    return false;
  }
  if (const std::string given = credentials.get("RFC2136_TSIG_ALGORITHM"); !given.empty() && given != key->algorithm) {
    why = "rfc2136: RFC2136_TSIG_ALGORITHM " + printable(given) + ", but the key in " + path + " is " +
          printable(key->algorithm);
    return false;
  }
  credentials.set("RFC2136_TSIG_KEY", key->name);
  credentials.set("RFC2136_TSIG_ALGORITHM", key->algorithm);
  credentials.set("RFC2136_TSIG_SECRET", key->secret);
  return true;
}

std::unique_ptr<DnsProvider> make(Secrets credentials, const ProviderLimits& limits, std::string& why) {
  if (!credentials.get("RFC2136_TSIG_FILE").empty() && !take_key_file(credentials, why)) return nullptr;
  // Neither: unsigned updates, for a primary that allows them by address.
  if (credentials.get("RFC2136_TSIG_KEY").empty() != credentials.get("RFC2136_TSIG_SECRET").empty()) {
    why = "rfc2136: RFC2136_TSIG_KEY and RFC2136_TSIG_SECRET go together (or RFC2136_TSIG_FILE names a key file); "
          "without any of them updates go unsigned";
    return nullptr;
  }
  const std::string algorithm = credentials.get("RFC2136_TSIG_ALGORITHM", "hmac-sha256");
  if (algorithm != "hmac-sha256" && algorithm != "hmac-sha512" && algorithm != "hmac-sha1") {
    why = "rfc2136: RFC2136_TSIG_ALGORITHM \"" + printable(algorithm) + "\" is not hmac-sha256, hmac-sha512 or hmac-sha1";
    return nullptr;
  }
  // ldns would find out only when it signs the first update, after the order.
  // Without a key the updates go unsigned: there is nothing to decode.
  if (const std::string secret = credentials.get("RFC2136_TSIG_SECRET"); !secret.empty() && !is_base64(secret)) {
    why = "rfc2136: RFC2136_TSIG_SECRET is not base64 (tsig-keygen and keymgr print the secret as it must be)";
    return nullptr;
  }
  Server s;
  if (const std::string server = credentials.get("RFC2136_SERVER"); !server.empty() && !parse_server(server, 53, s)) {
    why = "rfc2136: RFC2136_SERVER \"" + printable(server) + "\" is not IP[:PORT]";
    return nullptr;
  }
  return std::make_unique<Rfc2136>(std::move(credentials), limits);
}

}  // namespace

const ProviderInfo& rfc2136_provider() {
  static const ProviderInfo info{
      "rfc2136",
      "dynamic updates (RFC 2136), signed with TSIG when a key is given, sent to the zone's primary server",
      {{"RFC2136_TSIG_FILE", false, "a key file as tsig-keygen writes it (key, algorithm and secret)"},
       {"RFC2136_TSIG_KEY", false, "the name of the TSIG key (none: unsigned updates)"},
       {"RFC2136_TSIG_SECRET", false, "its secret, base64"},
       {"RFC2136_TSIG_ALGORITHM", false, "hmac-sha256 (default), hmac-sha512, or hmac-sha1 for old servers"},
       {"RFC2136_SERVER", false, "IP[:PORT] of the primary (default: the MNAME of the zone's SOA, port 53)"},
       {"RFC2136_ZONE", false, "the zone to update (default: the one whose SOA the lookup finds)"},
       {"RFC2136_TTL", false, "TTL of the record in seconds (60)"}},
      make, load_ldns};
  return info;
}

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// Where each challenge record has to be written, and whether every server
// that the authority might ask already serves it.
//
// A record's name may be an alias (a CNAME, or a chain of them) of a name
// in another zone; the record then belongs at the end of the chain. The
// zone holding a name is found through recursive resolvers, walking up
// from the name's parent with SOA questions, so no question about the
// record's own name reaches a resolver's cache before the record exists.
// The zone's servers are then asked directly, without recursion.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "shared/options.h"

namespace qvacme {

struct NameServerAddress {
  std::string name;   // the nameserver's host name
  DnsServer address;  // one of its addresses, with the port it is asked on
};

// "ns1.example.org (192.0.2.1)"; the port only when it is not 53.
std::string describe(const NameServerAddress& server);

struct RecordPlace {
  // The record's own name first, then each alias target followed; the last
  // entry is where the record is written.
  std::vector<std::string> chain;
  const std::string& target() const { return chain.back(); }
  bool located = false;  // zone and servers known
  std::string zone;
  std::vector<NameServerAddress> servers;
};

struct PropagationSettings {
  PropagationMode mode = PropagationMode::kAuthoritative;
  bool follow_cname = true;
  std::vector<DnsServer> resolvers;  // empty: the system's
  uint16_t authoritative_port = 53;  // another port only for test servers
};

class PropagationCheck {
 public:
  using Note = std::function<void(const std::string&)>;
  // dns must outlive the check; note receives progress lines.
  PropagationCheck(DnsTransport& dns, PropagationSettings settings, Note note);

  // Finds where the record called name goes and, for the authoritative
  // check, which servers must show it. False with error for an alias loop,
  // a chain of more than 8 aliases, or (authoritative check) a zone that
  // cannot be found or whose servers do not answer.
  bool locate(const std::string& name, RecordPlace& out, std::string& error);

  struct Wanted {
    const RecordPlace* place;
    std::string value;
  };
  struct Seen {
    bool visible = false;
    std::string missing;  // which servers lack it, and why
    std::vector<std::string> texts;  // every TXT value any server serves there, once each
  };
  // Asks every server of every place once, all at the same time. False
  // with error only when the transport was stopped.
  bool check(const std::vector<Wanted>& wanted, std::vector<Seen>& seen, std::string& error);

  static constexpr size_t kMaxAliases = 8;

  // What one server of zone answered about name: the TXT values it serves
  // there, an alias, a delegation further down, or why it is none of these.
  enum class ViewKind { kValues, kAlias, kReferral, kError };
  struct View {
    ViewKind kind = ViewKind::kError;
    std::vector<std::string> texts;  // kValues
    std::string target;              // kAlias: the alias target; kReferral: the zone below
    std::vector<std::string> ns;     // kReferral: its nameservers
    std::string error;               // kError
  };
  static View classify(const DnsOutcome& outcome, const std::string& name, const std::string& zone);

 private:
  struct Zone {
    std::string name;
    std::vector<NameServerAddress> servers;
  };

  bool find_zone(const std::string& name, Zone& zone, std::string& error);
  bool zone_servers(const std::string& zone, std::vector<std::string> ns_names, Zone& out, std::string& error);
  bool ask_servers(const Zone& zone, const std::string& name, uint16_t type, std::vector<View>& views,
                   std::string& error);
  std::string resolver_text() const;

  DnsTransport& dns_;
  PropagationSettings settings_;
  Note note_;
  std::map<std::string, Zone> zones_;  // by zone name, once found
};

}  // namespace qvacme

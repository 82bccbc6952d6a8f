// SPDX-License-Identifier: Apache-2.0
// The Store over an etcd v3 cluster, reached through its JSON gateway
// (/v3/kv/range, /v3/kv/txn, /v3/lease/*) with libcurl. Every key lives
// under PREFIX/; locks are PREFIX/locks/NAME, bound to a lease, taken in a
// transaction that creates the key only when it does not exist; no value
// may have a key under locks/, and list() leaves the locks out unless asked
// for that prefix.
//
// The URL: etcd://HOST:PORT[,HOST:PORT...]/PREFIX over plain HTTP, or
// etcds://... over HTTPS, checked against ca_file (the cluster's CA) and
// showing the client certificate when one is given. The port defaults to
// 2379; an IPv6 address is written in brackets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/store.h"

namespace qvacme {

struct EtcdUrl {
  std::vector<std::string> endpoints;  // "host:port", "[::1]:2379"
  bool tls = false;
  std::string prefix;  // "qvacme", "fleet/a": no slash at either end
};

// True when text starts with "etcd://" or "etcds://": a store URL for
// parse_etcd_url, not a directory.
bool is_etcd_url(const std::string& text);

// text as an EtcdUrl, or false with why ("etcd://h:99999/x: port 99999 is
// not 1 to 65535"): a user or password in the URL is refused, since those
// belong in the credentials file.
bool parse_etcd_url(const std::string& text, EtcdUrl& url, std::string& why);

struct EtcdOptions {
  EtcdUrl url;
  std::optional<std::string> ca_file;     // the cluster's CA (etcds)
  std::optional<std::string> cert_file;   // client certificate (etcds)
  std::optional<std::string> key_file;    // its key: a secret file
  // A secret file (as read_secret_file judges it) of NAME=VALUE lines:
  // ETCD_USER and ETCD_PASSWORD, for a cluster with authentication on.
  std::optional<std::string> credentials_file;
  // One request to one member may take this long before the next member is
  // asked; all members together, request_seconds * (members + 1) at most.
  int request_seconds = 8;
  // What a lock's value says of its holder ("host.example pid 42").
  std::string holder;
};

// Opens the store: checks the files of options, reads the credentials and
// loads libcurl; nothing is sent yet. nullptr with why otherwise.
std::unique_ptr<Store> open_etcd_store(const EtcdOptions& options, std::string& why);

}  // namespace qvacme

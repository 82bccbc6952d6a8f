// SPDX-License-Identifier: Apache-2.0
// A scripted DNS server on 127.0.0.1 for tests: it records every query it
// receives and answers through a handler, or stays silent.
#ifndef QVACME_TESTS_SUPPORT_DNS_TEST_SERVER_H_
#define QVACME_TESTS_SUPPORT_DNS_TEST_SERVER_H_

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Builds DNS replies by hand, including malformed ones.
class DnsReply {
 public:
  // Header with the response flags, the given counts and no authority or
  // additional records.
  DnsReply(uint16_t id, uint16_t qdcount, uint16_t ancount);
  DnsReply &raw(const Bytes &bytes);
  DnsReply &u16(uint16_t v);
  DnsReply &name(const std::string &dotted);  // labels and the zero byte
  DnsReply &question(const std::string &dotted, uint16_t type = 16);
  // Owner name as a pointer to the question (offset 12), class IN, TTL 60.
  DnsReply &record(uint16_t type, const Bytes &rdata);
  DnsReply &txt(const std::vector<std::string> &strings);
  const Bytes &bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// TXT record data: each string as a length byte and its bytes (strings over
// 255 bytes are split).
Bytes txt_rdata(const std::vector<std::string> &strings);

// The identifier and dotted question name of a query ("" when unreadable).
uint16_t query_id(const Bytes &query);
std::string query_name(const Bytes &query);

// An answer to query with one TXT record per text (answer count 0 when texts
// is empty), echoing its identifier and question.
Bytes txt_answer(const Bytes &query, const std::vector<std::string> &texts);

class DnsTestServer {
 public:
  // Given the query bytes, the reply bytes, or nothing to stay silent.
  using Handler = std::function<std::optional<Bytes>(const Bytes &query)>;

  DnsTestServer() = default;
  ~DnsTestServer();
  DnsTestServer(const DnsTestServer &) = delete;
  DnsTestServer &operator=(const DnsTestServer &) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; false on failure.
  bool start();
  uint16_t port() const { return port_; }
  // "127.0.0.1:port", ready for the resolver list.
  std::string address() const;

  void set_handler(Handler handler);
  // Answers each name in the map with its texts, other names with no answer.
  void serve_txt(std::map<std::string, std::vector<std::string>> records);
  // Sends replies from another socket bound on source_ip, on a free port or,
  // with same_port, on the server's own port number (use another loopback
  // address such as 127.0.0.2 then). Call it before the queries arrive.
  bool reply_from_other_socket(const std::string &source_ip = "127.0.0.1",
                               bool same_port = false);

  // The queries read so far (some sent just before may still be queued).
  std::vector<Bytes> queries() const;
  // The queries, once every datagram already sent to the server has been
  // read: shows reliably that something was not sent.
  std::vector<Bytes> settled_queries();

 private:
  void run();

  int fd_ = -1;
  int other_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Bytes> queries_;
  std::condition_variable synced_;
  unsigned sync_sent_ = 0;
  unsigned sync_seen_ = 0;
};

}  // namespace qvtest

#endif  // QVACME_TESTS_SUPPORT_DNS_TEST_SERVER_H_

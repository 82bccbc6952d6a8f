// SPDX-License-Identifier: Apache-2.0
#include "support/dns_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace qvtest {
namespace {

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v & 0xff));
}

// Binds ip on *port (0 picks a free one) and stores the port bound.
int bind_udp(const char *ip, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  socklen_t len = sizeof addr;
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

DnsReply::DnsReply(uint16_t id, uint16_t qdcount, uint16_t ancount) {
  put16(bytes_, id);
  put16(bytes_, 0x8180);  // response, recursion desired and available
  put16(bytes_, qdcount);
  put16(bytes_, ancount);
  put16(bytes_, 0);
  put16(bytes_, 0);
}

DnsReply &DnsReply::raw(const Bytes &b) {
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  return *this;
}

DnsReply &DnsReply::u16(uint16_t v) {
  put16(bytes_, v);
  return *this;
}

DnsReply &DnsReply::name(const std::string &dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t end = dotted.find('.', start);
    if (end == std::string::npos) end = dotted.size();
    bytes_.push_back(static_cast<uint8_t>(end - start));
    bytes_.insert(bytes_.end(), dotted.begin() + static_cast<long>(start),
                  dotted.begin() + static_cast<long>(end));
    start = end + 1;
  }
  bytes_.push_back(0);
  return *this;
}

DnsReply &DnsReply::question(const std::string &dotted, uint16_t type) {
  return name(dotted).u16(type).u16(1);
}

DnsReply &DnsReply::record(uint16_t type, const Bytes &rdata) {
  u16(0xC00C).u16(type).u16(1).u16(0).u16(60);
  u16(static_cast<uint16_t>(rdata.size()));
  return raw(rdata);
}

DnsReply &DnsReply::txt(const std::vector<std::string> &strings) {
  return record(16, txt_rdata(strings));
}

Bytes txt_rdata(const std::vector<std::string> &strings) {
  Bytes out;
  for (const std::string &s : strings) {
    std::size_t pos = 0;
    do {
      std::size_t n = std::min<std::size_t>(255, s.size() - pos);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), s.begin() + static_cast<long>(pos),
                 s.begin() + static_cast<long>(pos + n));
      pos += n;
    } while (pos < s.size());
  }
  return out;
}

uint16_t query_id(const Bytes &q) {
  return q.size() < 2 ? 0 : static_cast<uint16_t>(q[0] << 8 | q[1]);
}

std::string query_name(const Bytes &q) {
  std::string out;
  std::size_t off = 12;
  while (off < q.size() && q[off] != 0) {
    std::size_t n = q[off];
    if (off + 1 + n > q.size()) return "";
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char *>(q.data()) + off + 1, n);
    off += 1 + n;
  }
  return off < q.size() ? out : "";
}

Bytes txt_answer(const Bytes &query, const std::vector<std::string> &texts) {
  DnsReply r(query_id(query), 1, static_cast<uint16_t>(texts.size()));
  r.question(query_name(query));
  for (const std::string &t : texts) r.txt({t});
  return r.bytes();
}

DnsTestServer::~DnsTestServer() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {fd_, other_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

bool DnsTestServer::start() {
  if (fd_ >= 0) return false;
  fd_ = bind_udp("127.0.0.1", &port_);
  if (fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

std::string DnsTestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsTestServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void DnsTestServer::serve_txt(std::map<std::string, std::vector<std::string>> records) {
  set_handler([records = std::move(records)](const Bytes &q) -> std::optional<Bytes> {
    auto it = records.find(query_name(q));
    return txt_answer(q, it == records.end() ? std::vector<std::string>{} : it->second);
  });
}

bool DnsTestServer::reply_from_other_socket(const std::string &source_ip, bool same_port) {
  uint16_t port = same_port ? port_ : 0;
  int fd = bind_udp(source_ip.c_str(), &port);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (other_fd_ >= 0) close(other_fd_);
  other_fd_ = fd;
  return true;
}

std::vector<Bytes> DnsTestServer::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

// A marker the server neither records nor answers; datagrams on loopback
// are queued at send time, so once it is read everything before it is too.
const char kSyncMarker[] = "qvtest-dns-sync";

std::vector<Bytes> DnsTestServer::settled_queries() {
  unsigned ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket = ++sync_sent_;
  }
  uint16_t any_port = 0;
  int fd = bind_udp("127.0.0.1", &any_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0) {
    (void)sendto(fd, kSyncMarker, sizeof kSyncMarker, 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to);
    close(fd);
  }
  std::unique_lock<std::mutex> lock(mu_);
  synced_.wait_for(lock, std::chrono::seconds(5), [&] { return sync_seen_ >= ticket; });
  return queries_;
}

void DnsTestServer::run() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    uint8_t buf[65536];
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    if (n < 0) continue;
    if (static_cast<std::size_t>(n) == sizeof kSyncMarker &&
        std::memcmp(buf, kSyncMarker, sizeof kSyncMarker) == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      ++sync_seen_;
      synced_.notify_all();
      continue;
    }
    Bytes query(buf, buf + n);
    Handler handler;
    int out_fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back(query);
      handler = handler_;
      out_fd = other_fd_ >= 0 ? other_fd_ : fd_;
    }
    std::optional<Bytes> reply = handler ? handler(query) : std::nullopt;
    if (reply)
      (void)sendto(out_fd, reply->data(), reply->size(), 0,
                   reinterpret_cast<const sockaddr *>(&peer), peer_len);
  }
}

}  // namespace qvtest

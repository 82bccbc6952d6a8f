// SPDX-License-Identifier: Apache-2.0
#include "support/fake_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvtest {

FakeProxy::FakeProxy(std::string answer, Then then) : answer_(std::move(answer)), then_(then) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) return;
        continue;
      }
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  });
}

FakeProxy::~FakeProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);  // wakes workers that hold or read
  }
  for (auto &w : workers_) w.join();
  for (int c : open_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeProxy::serve(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(head);
  }
  if (!answer_.empty() && ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) return;
  if (then_ == Then::kClose) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (then_ == Then::kEndless) {
    const std::string more(4096, answer_.empty() ? 'x' : answer_.back());
    while (!stopping_ && ::send(fd, more.data(), more.size(), MSG_NOSIGNAL) > 0) {
    }
    return;
  }
  // kHold: until the client or the destructor ends it.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace qvtest

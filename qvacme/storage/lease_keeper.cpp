// SPDX-License-Identifier: Apache-2.0
#include "storage/lease_keeper.h"

#include <algorithm>
#include <chrono>

namespace qvacme {

LeaseKeeper::LeaseKeeper(Store& store, const HeldLock& lock) : store_(store), lock_(lock) {
  thread_ = std::thread([this] { run(); });
}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string LeaseKeeper::why() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return why_;
}

void LeaseKeeper::run() {
  const auto every = std::chrono::milliseconds(std::max(1000, lock_.ttl_seconds * 1000 / 3));
  std::unique_lock<std::mutex> hold(mutex_);
  while (!lost_) {
    if (wake_.wait_for(hold, every, [this] { return stopping_; })) return;
    hold.unlock();
    bool lost = false;
    std::string why;
    store_.keep_alive(lock_, lost, why);
    hold.lock();
    if (lost) {
      why_ = why;
      lost_ = true;
    }
  }
}

}  // namespace qvacme

// SPDX-License-Identifier: Apache-2.0
// Keeps a held lock's lease alive from a thread of its own while the
// caller works (an order can take minutes; a lease lives seconds), and
// says when the lock was lost, so the caller stops writing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "storage/store.h"

namespace qvacme {

class LeaseKeeper {
 public:
  // Renews lock every third of its time to live (at least every second)
  // through store, which must outlive this; a lock without a lease (the
  // file store's) is only checked at those times.
  LeaseKeeper(Store& store, const HeldLock& lock);
  // Stops renewing; the lock stays held until unlocked or until it lapses.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // True once the store said the lease is gone; why() says how. A renewal
  // that failed for want of an answer is tried again at the next time, and
  // only the lease's end counts as lost.
  bool lost() const { return lost_.load(); }
  std::string why() const;

 private:
  void run();

  Store& store_;
  const HeldLock lock_;
  std::atomic<bool> lost_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string why_;
  std::thread thread_;
};

}  // namespace qvacme

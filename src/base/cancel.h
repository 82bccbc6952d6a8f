// SPDX-License-Identifier: Apache-2.0
// The host's cancel request (acme_cancel). It may come from a signal
// handler or another thread at any time; every wait of the library, the
// polling pauses and the network's, looks at it at least every
// kCancelCheckMs and ends once it is set. It lasts until clear_cancel.
#ifndef QUIVAREL_BASE_CANCEL_H_
#define QUIVAREL_BASE_CANCEL_H_

namespace quivarel {

constexpr int kCancelCheckMs = 100;

// Async-signal-safe: only stores to a lock-free atomic.
void request_cancel();
void clear_cancel();
bool cancel_requested();

}  // namespace quivarel

#endif  // QUIVAREL_BASE_CANCEL_H_

// SPDX-License-Identifier: Apache-2.0
#include "base/cancel.h"

#include <atomic>

namespace quivarel {
namespace {

std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from signal handlers");

}  // namespace

void request_cancel() { g_cancel.store(true); }

void clear_cancel() { g_cancel.store(false); }

bool cancel_requested() { return g_cancel.load(); }

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
#include "acme/sleep.h"

#include <time.h>

#include "base/error.h"

namespace quivarel {
namespace {

long long monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sleeps in short slices towards a fixed deadline, so a cancel from another
// thread, or from a signal that does not interrupt the sleep, is seen soon,
// and a signal that does interrupt it does not lengthen the whole.
void real_sleep_ns(long long ns) {
  constexpr long long kSliceNs = kCancelCheckMs * 1000LL * 1000;
  const long long deadline = monotonic_ns() + ns;
  for (long long left; !cancel_requested() && (left = deadline - monotonic_ns()) > 0;) {
    const long long slice = left < kSliceNs ? left : kSliceNs;
    const timespec ts{static_cast<time_t>(slice / 1000000000LL), static_cast<long>(slice % 1000000000LL)};
    nanosleep(&ts, nullptr);
  }
}

void real_sleep(unsigned seconds) { real_sleep_ns(static_cast<long long>(seconds) * 1000000000LL); }
void real_sleep_ms(unsigned ms) { real_sleep_ns(static_cast<long long>(ms) * 1000000LL); }

SleepFunction g_sleep_fn = real_sleep;
SleepMsFunction g_sleep_ms_fn = real_sleep_ms;

}  // namespace

void sleep_seconds(unsigned seconds) { g_sleep_fn(seconds); }

void set_sleep_function(SleepFunction fn) { g_sleep_fn = fn ? fn : real_sleep; }

void sleep_milliseconds(unsigned ms) { g_sleep_ms_fn(ms); }

void set_sleep_ms_function(SleepMsFunction fn) { g_sleep_ms_fn = fn ? fn : real_sleep_ms; }

namespace {

int after_pause(const char *what) {
  if (!cancel_requested()) return 0;
  acme_set_error("cancelled while waiting for %s", what);
  return -1;
}

}  // namespace

int poll_pause(unsigned seconds, const char *what) {
  if (!cancel_requested()) sleep_seconds(seconds);
  return after_pause(what);
}

unsigned adaptive_pause_ms(int round, unsigned ceiling_ms, long long retry_after_s) {
  // An authority that decides at once is seen after the first pause: one
  // on this host takes a few milliseconds, and one further away has had the
  // round trip besides. One that takes a second or two is seen at the polls
  // 1 s and 2.5 s in; from then on the fixed pause. Only the first poll is
  // spent in vain on an authority that takes longer, as it would be after
  // any short pause. Three polls by 2.5 s, where the fixed pause makes one
  // by 3 s.
  static const unsigned kRamp[] = {kFirstPollPauseMs, 1000 - kFirstPollPauseMs, 1500};
  constexpr int kRampRounds = sizeof kRamp / sizeof kRamp[0];
  unsigned pause = round >= 0 && round < kRampRounds ? kRamp[round] : ceiling_ms;
  if (pause > ceiling_ms) pause = ceiling_ms;
  if (retry_after_s > 0) {
    const unsigned floor = retry_after_s >= kMaxPollPauseMs / 1000 ? kMaxPollPauseMs
                                                                    : static_cast<unsigned>(retry_after_s) * 1000u;
    if (floor > pause) pause = floor;
  }
  return pause;
}

int poll_pause_ms(unsigned ms, const char *what) {
  if (!cancel_requested()) sleep_milliseconds(ms);
  return after_pause(what);
}

}  // namespace quivarel

// SPDX-License-Identifier: Apache-2.0
// Whole-second waits of the polling loops go through one function so tests
// can replace it; the library itself always sleeps. A cancel request, which
// a host may make from a signal handler, ends the current wait early and
// every later one at once, until the next acme_init or acme_reset.
#ifndef QUIVAREL_ACME_SLEEP_H_
#define QUIVAREL_ACME_SLEEP_H_

#include "base/cancel.h"

namespace quivarel {

using SleepFunction = void (*)(unsigned seconds);
using SleepMsFunction = void (*)(unsigned milliseconds);

void sleep_seconds(unsigned seconds);
// nullptr restores the real sleep.
void set_sleep_function(SleepFunction fn);
// The same for the pauses of the adaptive polling, which are not whole seconds.
void sleep_milliseconds(unsigned ms);
void set_sleep_ms_function(SleepMsFunction fn);

// The wait before one poll: 0 after sleeping the whole time, or -1 with
// "cancelled while waiting for <what>" when a cancel came before or during it.
int poll_pause(unsigned seconds, const char *what);
// The same with a pause in milliseconds (sleep_milliseconds).
int poll_pause_ms(unsigned ms, const char *what);

// The pause before round `round` (0 for the first) of adaptive polling, in
// milliseconds: kFirstPollPauseMs, then the rest of the first second, 1500,
// then ceiling_ms every time, none above ceiling_ms. A Retry-After of the
// round before (seconds, -1 for none) is a floor, itself cut to
// kMaxPollPauseMs.
constexpr unsigned kMaxPollPauseMs = 60000;
constexpr unsigned kFirstPollPauseMs = 10;
unsigned adaptive_pause_ms(int round, unsigned ceiling_ms, long long retry_after_s);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_SLEEP_H_

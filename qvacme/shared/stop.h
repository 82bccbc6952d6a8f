// SPDX-License-Identifier: Apache-2.0
// SIGINT, SIGTERM and SIGHUP end a run instead of the process, so records
// already published are still cleaned up. The handler only records the
// signal, calls the caller's async-signal-safe hook and writes a byte to a
// pipe, so every wait of qvacme's, which polls that pipe, ends at once.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <vector>

namespace qvacme {

using Clock = std::chrono::steady_clock;

// While it lives, the stop signals are caught (those ignored when it was made,
// as under nohup, stay ignored). on_stop, when given, runs inside the handler.
class StopSignals {
 public:
  explicit StopSignals(void (*on_stop)() = nullptr);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

// The latest stop signal, or 0 when none came.
int stop_signal();
// How many stop signals have come, to tell a new one from an old one.
unsigned stop_count();

// Waits until the stop pipe or other_fd (when not -1) is readable, or for at
// most max (negative: no limit). The caller checks what it waits for before
// and after; a stop that came just before the call still ends it at once.
void wait_for_wakeup(int other_fd, Clock::duration max);
// The same for several descriptors (none when fds is empty).
void wait_for_wakeup(const std::vector<int>& fds, Clock::duration max);

// Waits for d, unless a stop signal came or comes meanwhile. True when stopped.
bool pause_unless_stopped(Clock::duration d);

// What look says of one look at something that takes a while to appear.
enum class Look { kThere, kNotYet, kFailed };
enum class Polled { kThere, kTimedOut, kStopped, kFailed };
// Calls look until it says kThere or kFailed, or wait_seconds have passed
// since the start, with interval_seconds between two looks; a stop signal
// ends it (looked for before each look and during each pause).
Polled poll_until(int wait_seconds, int interval_seconds, const std::function<Look()>& look);

// Held around fork: the stop signals are blocked, so a child cannot run the
// handler before it has given them back their dispositions from before
// StopSignals (restore_in_child, async-signal-safe, also unblocks them).
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;
  void restore_in_child() const;

 private:
  sigset_t old_mask_;
};

}  // namespace qvacme

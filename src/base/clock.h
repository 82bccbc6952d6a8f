// SPDX-License-Identifier: Apache-2.0
// The wall clock: every "now" that a date is compared with (Retry-After
// dates, the names of keys set aside, qvacme's renewal decisions and
// records) comes from here, so a test can set the moment and check the
// result exactly. Header-only: the library and qvacme each hold one.
#ifndef QUIVAREL_BASE_CLOCK_H_
#define QUIVAREL_BASE_CLOCK_H_

#include <ctime>

namespace quivarel {

using WallClock = std::time_t (*)();

inline std::time_t system_now() { return std::time(nullptr); }

inline WallClock &wall_clock_in_use() {
  static WallClock clock = system_now;
  return clock;
}

// Seconds since the epoch: the system's clock, or the one a test set.
inline std::time_t wall_now() { return wall_clock_in_use()(); }

// nullptr restores the system's clock.
inline void set_wall_clock(WallClock fn) { wall_clock_in_use() = fn ? fn : system_now; }

}  // namespace quivarel

#endif  // QUIVAREL_BASE_CLOCK_H_

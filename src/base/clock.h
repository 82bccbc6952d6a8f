// The wall clock of the library: every "now" that a date is compared with
// (Retry-After dates, the names of keys set aside) comes from here, so a
// test can set the moment and check the result exactly.
#ifndef QUIVAREL_BASE_CLOCK_H_
#define QUIVAREL_BASE_CLOCK_H_

#include <ctime>

namespace quivarel {

using WallClock = std::time_t (*)();

// Seconds since the epoch: the system's clock, or the one a test set.
std::time_t wall_now();
// nullptr restores the system's clock.
void set_wall_clock(WallClock fn);

}  // namespace quivarel

#endif  // QUIVAREL_BASE_CLOCK_H_

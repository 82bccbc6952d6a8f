// qvacme's wall clock: every "now" that a renewal decision, a record or an
// event is stamped or judged with comes from here, so a test can set it.
#pragma once

#include <ctime>

namespace qvacme {

using WallClock = std::time_t (*)();

// Seconds since the epoch: the system's clock, or the one a test set.
std::time_t wall_now();
// nullptr restores the system's clock.
void set_wall_clock(WallClock fn);

}  // namespace qvacme

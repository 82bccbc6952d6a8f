#include "base/clock.h"

namespace quivarel {
namespace {

std::time_t system_now() { return std::time(nullptr); }

WallClock g_wall_clock = system_now;

}  // namespace

std::time_t wall_now() { return g_wall_clock(); }

void set_wall_clock(WallClock fn) { g_wall_clock = fn ? fn : system_now; }

}  // namespace quivarel

#include "acme/sleep.h"

#include <unistd.h>

namespace quivarel {
namespace {

void real_sleep(unsigned seconds) {
  while (seconds) seconds = ::sleep(seconds);  // resume after a signal
}

SleepFunction g_sleep_fn = real_sleep;

}  // namespace

void sleep_seconds(unsigned seconds) { g_sleep_fn(seconds); }

void set_sleep_function(SleepFunction fn) { g_sleep_fn = fn ? fn : real_sleep; }

}  // namespace quivarel

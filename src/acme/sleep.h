// Whole-second waits of the polling loops go through one function so tests
// can replace it; the library itself always sleeps.
#ifndef QUIVAREL_ACME_SLEEP_H_
#define QUIVAREL_ACME_SLEEP_H_

namespace quivarel {

using SleepFunction = void (*)(unsigned seconds);

void sleep_seconds(unsigned seconds);
// nullptr restores the real sleep.
void set_sleep_function(SleepFunction fn);

}  // namespace quivarel

#endif  // QUIVAREL_ACME_SLEEP_H_

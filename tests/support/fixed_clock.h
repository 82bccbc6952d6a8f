// SPDX-License-Identifier: Apache-2.0
// Sets the wall clock to a moment of the test's choosing while it lives, so
// dates computed from "now" come out exactly: the library's, and qvacme's
// too where a test links both (they are one copy there).
#ifndef QVTEST_SUPPORT_FIXED_CLOCK_H_
#define QVTEST_SUPPORT_FIXED_CLOCK_H_

#include <ctime>

#include "base/clock.h"

namespace qvtest {

class FixedClock {
 public:
  explicit FixedClock(std::time_t now) {
    moment() = now;
    quivarel::set_wall_clock([] { return moment(); });
  }
  ~FixedClock() { quivarel::set_wall_clock(nullptr); }
  FixedClock(const FixedClock &) = delete;
  FixedClock &operator=(const FixedClock &) = delete;

  std::time_t now() const { return moment(); }
  void advance(std::time_t seconds) { moment() += seconds; }

 private:
  static std::time_t &moment() {
    static std::time_t t = 0;
    return t;
  }
};

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_FIXED_CLOCK_H_

// Replaces the library's whole-second sleeps while it lives, recording each
// one instead of waiting, so polling loops run in milliseconds.
#ifndef QVTEST_SUPPORT_SLEEP_RECORDER_H_
#define QVTEST_SUPPORT_SLEEP_RECORDER_H_

#include <vector>

#include "acme/sleep.h"

namespace qvtest {

class SleepRecorder {
 public:
  SleepRecorder() {
    taken().clear();
    quivarel::set_sleep_function([](unsigned s) { taken().push_back(s); });
  }
  ~SleepRecorder() { quivarel::set_sleep_function(nullptr); }
  SleepRecorder(const SleepRecorder &) = delete;
  SleepRecorder &operator=(const SleepRecorder &) = delete;

  // The seconds of every sleep asked for since construction or clear().
  const std::vector<unsigned> &seconds() const { return taken(); }
  void clear() { taken().clear(); }

 private:
  static std::vector<unsigned> &taken() {
    static std::vector<unsigned> v;
    return v;
  }
};

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_SLEEP_RECORDER_H_

// SPDX-License-Identifier: Apache-2.0
// Replaces the library's sleeps while it lives, recording each one instead
// of waiting, so polling loops run in milliseconds. It can also play a host
// that cancels during a given sleep.
#ifndef QVTEST_SUPPORT_SLEEP_RECORDER_H_
#define QVTEST_SUPPORT_SLEEP_RECORDER_H_

#include <cstddef>
#include <vector>

#include "acme/sleep.h"
#include "quivarel-acme.h"

namespace qvtest {

class SleepRecorder {
 public:
  SleepRecorder() {
    clear();
    quivarel::set_sleep_function([](unsigned s) {
      taken().push_back(s);
      taken_ms().push_back(s * 1000u);
      if (taken_ms().size() == cancel_at()) acme_cancel();
    });
    quivarel::set_sleep_ms_function([](unsigned ms) {
      taken_ms().push_back(ms);
      if (taken_ms().size() == cancel_at()) acme_cancel();
    });
  }
  ~SleepRecorder() {
    quivarel::set_sleep_function(nullptr);
    quivarel::set_sleep_ms_function(nullptr);
  }
  SleepRecorder(const SleepRecorder &) = delete;
  SleepRecorder &operator=(const SleepRecorder &) = delete;

  // The seconds of every whole-second sleep asked for since construction or clear().
  const std::vector<unsigned> &seconds() const { return taken(); }
  // Every sleep, whole-second ones included, in milliseconds.
  const std::vector<unsigned> &milliseconds() const { return taken_ms(); }
  // How many pauses were taken since construction or clear(): the round
  // of the polling under way.
  static size_t pauses_taken() { return taken_ms().size(); }
  void clear() {
    taken().clear();
    taken_ms().clear();
    cancel_at() = 0;
  }
  // acme_cancel() is called inside the n-th sleep from now (1 = the next).
  void cancel_during(size_t n) { cancel_at() = taken_ms().size() + n; }

 private:
  static std::vector<unsigned> &taken() {
    static std::vector<unsigned> v;
    return v;
  }
  static std::vector<unsigned> &taken_ms() {
    static std::vector<unsigned> v;
    return v;
  }
  static size_t &cancel_at() {
    static size_t n = 0;
    return n;
  }
};

}  // namespace qvtest

#endif  // QVTEST_SUPPORT_SLEEP_RECORDER_H_

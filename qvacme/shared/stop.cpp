// SPDX-License-Identifier: Apache-2.0
#include "shared/stop.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace qvacme {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_count = 0;
void (*volatile g_on_stop)() = nullptr;
int g_pipe[2] = {-1, -1};  // the handler writes, the waits poll the read end
struct sigaction g_old[kCount];
bool g_caught[kCount];

void on_signal(int sig) {
  const int saved_errno = errno;
  g_signal = sig;
  g_count = g_count + 1;
  if (void (*f)() = g_on_stop) f();
  // Non-blocking: a full pipe already wakes every wait.
  if (g_pipe[1] >= 0) (void)!write(g_pipe[1], "", 1);
  errno = saved_errno;
}

void drain_pipe() {
  char buf[64];
  while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

StopSignals::StopSignals(void (*on_stop)()) {
  g_signal = 0;
  g_count = 0;
  g_on_stop = on_stop;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  for (size_t i = 0; i < kCount; ++i) {
    g_caught[i] = sigaction(kSignals[i], nullptr, &g_old[i]) == 0 && g_old[i].sa_handler != SIG_IGN &&
                  sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < kCount; ++i) {
    if (g_caught[i]) sigaction(kSignals[i], &g_old[i], nullptr);
    g_caught[i] = false;
  }
  for (int& fd : g_pipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  g_on_stop = nullptr;
}

int stop_signal() { return g_signal; }

unsigned stop_count() { return static_cast<unsigned>(g_count); }

void wait_for_wakeup(int other_fd, Clock::duration max) {
  wait_for_wakeup(other_fd >= 0 ? std::vector<int>{other_fd} : std::vector<int>{}, max);
}

void wait_for_wakeup(const std::vector<int>& others, Clock::duration max) {
  std::vector<pollfd> fds;
  if (g_pipe[0] >= 0) fds.push_back({g_pipe[0], POLLIN, 0});
  for (const int fd : others)
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  const nfds_t n = fds.size();
  int timeout_ms = -1;
  if (max >= Clock::duration::zero()) {
    // Rounded up, so a wait towards a deadline does not wake just before it.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(max).count();
    timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  } else if (n == 0) {
    return;  // nothing could ever end this wait
  }
  (void)poll(fds.data(), n, timeout_ms);  // EINTR: a signal came, which the caller checks for
  drain_pipe();
}

bool pause_unless_stopped(Clock::duration d) {
  const auto end = Clock::now() + d;
  while (stop_signal() == 0) {
    const auto now = Clock::now();
    if (now >= end) return false;
    wait_for_wakeup(-1, end - now);
  }
  return true;
}

Polled poll_until(int wait_seconds, int interval_seconds, const std::function<Look()>& look) {
  const auto deadline = Clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    if (stop_signal() != 0) return Polled::kStopped;
    const Look l = look();
    if (l == Look::kThere) return Polled::kThere;
    if (l == Look::kFailed) return stop_signal() != 0 ? Polled::kStopped : Polled::kFailed;
    const auto now = Clock::now();
    if (now >= deadline) return Polled::kTimedOut;
    pause_unless_stopped(std::min<Clock::duration>(std::chrono::seconds(interval_seconds), deadline - now));
  }
}

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

void StopSignalsBlocked::restore_in_child() const {
  for (size_t i = 0; i < kCount; ++i)
    if (g_caught[i]) sigaction(kSignals[i], &g_old[i], nullptr);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace qvacme

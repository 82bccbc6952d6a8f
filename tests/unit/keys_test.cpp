// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include "acme/keys.h"

namespace {

using Draw = std::array<unsigned char, 32>;

// 32 bytes of the library's random source, drawn in a child forked now.
Draw draw_in_child() {
  int fds[2];
  Draw got{};
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return got;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    Draw d{};
    const bool ok = quivarel::process_random(nullptr, d.data(), d.size()) == 0 &&
                    write(fds[1], d.data(), d.size()) == static_cast<ssize_t>(d.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  EXPECT_EQ(read(fds[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

// A host that forks after acme_init must not give its children the parent's
// generator state: two signatures with the same ECDSA nonce reveal the key.
TEST(ProcessRandom, ForkedChildrenDrawBytesOfTheirOwn) {
  ASSERT_EQ(quivarel::seed_drbg(), 0);
  std::set<Draw> seen;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(seen.insert(draw_in_child()).second) << "child " << i;
  Draw parent{};
  ASSERT_EQ(quivarel::process_random(nullptr, parent.data(), parent.size()), 0);
  EXPECT_TRUE(seen.insert(parent).second) << "the parent drew what a child drew";
}

}  // namespace

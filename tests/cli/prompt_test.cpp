// Secret prompts at a pseudo-terminal, and the pipe the prompt's Ctrl-C trap is built on.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/pipe_platform.h"

namespace qb {
namespace {

// Both roads, the one this platform takes and the one macOS takes (built here too).
TEST(PipePlatform, BothEndsCloseOnExecAndBlockOnlyWhenAsked) {
  using Make = int (*)(int[2], bool);
  const Make roads[] = {make_cloexec_pipe, pipe_then_set_flags};
  for (const Make make : roads) {
    for (const bool nonblocking : {false, true}) {
      int fds[2] = {-1, -1};
      ASSERT_EQ(make(fds, nonblocking), 0);
      for (const int fd : fds) {
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
      }
      EXPECT_EQ(::write(fds[1], "x", 1), 1);
      char c = 0;
      EXPECT_EQ(::read(fds[0], &c, 1), 1);
      EXPECT_EQ(c, 'x');
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

}  // namespace
}  // namespace qb

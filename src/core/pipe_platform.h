// Pipes whose ends close on exec, on each platform's own terms: Linux sets the flags as it makes
// the pipe, macOS (which has no pipe2) sets them on both ends right after. Every such call goes
// through here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qb {

// pipe, then the flags one end at a time. The macOS road; built everywhere so it is tested here too.
inline int pipe_then_set_flags(int fds[2], bool nonblocking) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    const int fl = ::fcntl(fds[i], F_GETFL);
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || fl < 0 ||
        (nonblocking && ::fcntl(fds[i], F_SETFL, fl | O_NONBLOCK) != 0)) {
      const int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
      errno = saved;
      return -1;
    }
  }
  return 0;
}

// A pipe with both ends close-on-exec and, when asked, non-blocking. 0, or -1 with errno set.
inline int make_cloexec_pipe(int fds[2], bool nonblocking) {
#if defined(__APPLE__)
  return pipe_then_set_flags(fds, nonblocking);
#else
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#endif
}

}  // namespace qb

// Sends that never raise SIGPIPE, on each platform's own terms: Linux takes a flag with every
// send, macOS an option set once on the socket. Every such call goes through here.
#pragma once

#include <sys/socket.h>

namespace qb {

#if defined(__APPLE__)
inline constexpr int kSendNoSignal = 0;
inline bool set_no_sigpipe(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
}
#else
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline bool set_no_sigpipe(int) { return true; }
#endif

}  // namespace qb

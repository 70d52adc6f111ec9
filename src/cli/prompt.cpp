#include "cli/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/output.h"
#include "core/pipe_platform.h"
#include "core/text.h"

extern char** environ;

namespace qb {
namespace {

constexpr std::size_t kReadChunk = 4096;

Result<SecretBytes, int> read_failure(int errnum) { return {boost::system::in_place_error, errnum}; }

// Ctrl-C while echo is off: the handler only writes to a pipe (async-signal-safe), whichever thread
// it lands on; the reader watches that pipe next to standard input and gives up, so the main road
// can put the terminal back before the signal is raised again with its default action.
int g_sigint_pipe[2] = {-1, -1};

extern "C" void on_sigint(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_sigint_pipe[1], &byte, 1);
  errno = saved;
}

class SigintTrap {
 public:
  SigintTrap() {
    if (g_sigint_pipe[0] < 0 && make_cloexec_pipe(g_sigint_pipe, true) != 0) {
      g_sigint_pipe[0] = g_sigint_pipe[1] = -1;
      return;
    }
    drain();
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the read must come back
    installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~SigintTrap() {
    if (installed_) ::sigaction(SIGINT, &old_, nullptr);
  }
  SigintTrap(const SigintTrap&) = delete;
  SigintTrap& operator=(const SigintTrap&) = delete;

  int fd() const { return installed_ ? g_sigint_pipe[0] : -1; }
  bool fired() const {
    if (!installed_) return false;
    pollfd p{g_sigint_pipe[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  // Dies of SIGINT as if no handler had been installed.
  [[noreturn]] void reraise() {
    ::signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGINT);
    ::_exit(128 + SIGINT);
  }

 private:
  static void drain() {
    char sink[64];
    while (::read(g_sigint_pipe[0], sink, sizeof sink) > 0) {
    }
  }
  struct sigaction old_ {};
  bool installed_ = false;
};

// Turns echo back on when released, if this prompt turned it off.
class EchoGuard {
 public:
  explicit EchoGuard(std::span<const char* const> candidates) : candidates_(candidates) {}
  ~EchoGuard() { restore_echo_on_drop(); }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

  void arm() { echo_off_ = true; }
  void restore_echo_on_drop() {
    if (!echo_off_) return;
    echo_off_ = false;
    set_terminal_echo(true, candidates_);
    write_stderr("\n");  // the user's Enter was not echoed
  }

 private:
  std::span<const char* const> candidates_;
  bool echo_off_ = false;
};

// Line mode and echo off for the answer at a terminal, the bytes handed over one read at a time
// (VMIN 1, VTIME 0). Signals stay on, so Ctrl-C still interrupts. The settings found are put back
// when released, on every path out of the prompt.
class LineModeOff {
 public:
  explicit LineModeOff(int fd) : fd_(fd) {}
  ~LineModeOff() { restore(); }
  LineModeOff(const LineModeOff&) = delete;
  LineModeOff& operator=(const LineModeOff&) = delete;

  // 0, or the errno value when the terminal's settings could not be read or changed.
  int enter() {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return errno;
    saved_ = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    changed_ = true;  // a refused change may still have been applied in part
    return set(t);
  }
  void restore() {
    if (!changed_) return;
    changed_ = false;
    set(saved_);
  }

 private:
  int set(const termios& t) {
    while (::tcsetattr(fd_, TCSANOW, &t) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int fd_;
  termios saved_{};
  bool changed_ = false;
};

// Waits on standard input go through select, not poll: macOS's poll does not take terminals.
bool selectable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

constexpr std::uint8_t kCtrlD = 0x04, kBackspace = 0x08, kCtrlU = 0x15, kDelete = 0x7f;

// Erases the last character (all the bytes of a UTF-8 sequence), never below keep.
void erase_last_char(SecretBytes& line, std::size_t keep) {
  std::size_t n = line.size();
  while (n > keep && (line[n - 1] & 0xc0) == 0x80) --n;
  if (n > keep) --n;
  line.resize(std::max(n, keep));
}

bool run_stty(const char* path, const char* arg) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The program ignores SIGPIPE for itself; the tool gets the default back.
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Result<bool, int> LineReader::fill(int cancel_fd) {
  for (;;) {
    if (cancel_fd >= 0 && selectable(fd_) && selectable(cancel_fd)) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      FD_SET(cancel_fd, &set);
      const int n = ::select(std::max(fd_, cancel_fd) + 1, &set, nullptr, nullptr, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {boost::system::in_place_error, errno};
      }
      if (FD_ISSET(cancel_fd, &set)) return {boost::system::in_place_error, EINTR};
      if (!FD_ISSET(fd_, &set)) continue;
    }

    std::array<std::uint8_t, kReadChunk> chunk;
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return {boost::system::in_place_error, e};
    }
    if (got == 0) return {boost::system::in_place_value, false};
    buf_.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
    secure_wipe(chunk.data(), chunk.size());
    return {boost::system::in_place_value, true};
  }
}

void LineReader::consume(std::size_t n) {
  const std::size_t rest = buf_.size() - n;
  if (rest > 0) std::memmove(buf_.data(), buf_.data() + n, rest);
  buf_.resize(rest);
}

Result<SecretBytes, int> LineReader::read_line(int cancel_fd) {
  // End of input holds for this line only: at a terminal Ctrl-D ends one prompt, and the next one
  // waits for the user again.
  bool eof = false;
  std::size_t scanned = 0;
  for (;;) {
    const auto nl = std::find(buf_.begin() + scanned, buf_.end(), std::uint8_t{'\n'});
    if (nl != buf_.end() || eof) {
      const std::size_t len = nl != buf_.end() ? static_cast<std::size_t>(nl - buf_.begin()) + 1 : buf_.size();
      SecretBytes line(std::span<const std::uint8_t>(buf_.data(), len));
      consume(len);
      return line;
    }
    scanned = buf_.size();
    auto more = fill(cancel_fd);
    if (!more) return read_failure(more.error());
    eof = !*more;
  }
}

Result<SecretBytes, int> LineReader::read_edited_line(int cancel_fd, std::size_t max_len) {
  SecretBytes line;
  std::size_t pushed = 0;  // bytes a Ctrl-D handed over: past erasing, as at a terminal in line mode
  bool over = false;
  for (;;) {
    std::size_t used = 0;
    bool done = false;
    while (!done && used < buf_.size()) {
      const std::uint8_t c = buf_[used++];
      switch (c) {
        case '\n':
        case '\r':
          done = true;
          break;
        case kCtrlD:
          if (line.size() == pushed) {
            done = true;
          } else {
            pushed = line.size();
          }
          break;
        case kBackspace:
        case kDelete:
          erase_last_char(line, pushed);
          break;
        case kCtrlU:
          line.resize(pushed);
          break;
        default:
          if (line.size() < max_len) {
            line.push_back(c);
          } else {
            over = true;
          }
      }
    }
    consume(used);
    if (done) break;
    auto more = fill(cancel_fd);
    if (!more) return read_failure(more.error());
    if (!*more) break;
  }
  if (over) return read_failure(EMSGSIZE);
  return line;
}

void LineReader::take_pending(std::size_t limit) {
  while (buf_.size() < limit) {
    if (!selectable(fd_)) return;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval now{};
    if (::select(fd_ + 1, &set, nullptr, nullptr, &now) <= 0 || !FD_ISSET(fd_, &set)) return;
    auto more = fill(-1);
    if (!more || !*more) return;
  }
}

LineReader& stdin_reader() {
  static LineReader reader(0);
  return reader;
}

bool set_terminal_echo(bool on, std::span<const char* const> candidates) {
  const char* arg = on ? "echo" : "-echo";
  for (const char* path : candidates) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (run_stty(path, arg)) return true;
  }
  return false;
}

bool set_terminal_echo(bool on) { return set_terminal_echo(on, kSttyCandidates); }

ProxyError stdin_read_error(int errnum) {
  return proxy_error_new(codes::QB_5004, fmt::format("read stdin: {}", os_error_text(errnum)));
}

ProxyError stdin_not_utf8_error() {
  return proxy_error_new(codes::QB_5004, "read stdin: stream did not contain valid UTF-8");
}

ProxyError terminal_answer_too_long_error() {
  return proxy_error_new(codes::QB_5004,
                         fmt::format("read stdin: the answer is longer than {} bytes, the most taken at a terminal; "
                                     "nothing was kept. Pipe the value in instead, e.g. `quorbelt-proxy init < "
                                     "token.txt`",
                                     kMaxTerminalAnswer));
}

ProxyResult<SecretBytes> prompt_secret(std::string_view prompt, LineReader& reader,
                                       std::span<const char* const> stty_candidates) {
  const bool tty = ::isatty(reader.fd()) == 1;
  Result<SecretBytes, int> line = SecretBytes{};
  {
    EchoGuard guard(stty_candidates);
    std::optional<SigintTrap> trap;
    LineModeOff line_mode(reader.fd());
    if (tty) {
      trap.emplace();
      // Before the prompt invites a paste: bytes that arrive in line mode are cut at its limit.
      const int line_mode_error = line_mode.enter();
      write_stderr(fmt::format("{} ", prompt));
      if (line_mode_error != 0) {
        line_mode.restore();
        if (trap->fired()) trap->reraise();
        return stdin_read_error(line_mode_error);
      }
      if (!set_terminal_echo(false, stty_candidates)) {
        line_mode.restore();
        if (trap->fired()) trap->reraise();
        std::string paths;
        for (const char* p : stty_candidates) paths += paths.empty() ? std::string(p) : fmt::format(" or {}", p);
        return proxy_error_new(
            codes::QB_5004,
            fmt::format("refusing to prompt: terminal echo could not be disabled (no working stty at {}), so your "
                        "input would be visible on screen, in scrollback, and to a screen-share. Pipe the value in "
                        "instead (echo is not involved on a non-TTY stdin), e.g. `quorbelt-proxy init < token.txt`",
                        paths));
      }
      guard.arm();
      line = reader.read_edited_line(trap->fd(), kMaxTerminalAnswer);
      // What is already typed ahead is read now, unechoed, before echo comes back on.
      if (line || line.error() == EMSGSIZE) reader.take_pending(kMaxTerminalAnswer);
    } else {
      line = reader.read_line();
    }
    line_mode.restore();
    guard.restore_echo_on_drop();
    if (trap && trap->fired()) trap->reraise();
  }
  if (!line) {
    if (line.error() == EMSGSIZE) return terminal_answer_too_long_error();
    return stdin_read_error(line.error());
  }
  // Text is what the reader hands on; bytes that are not UTF-8 are a read failure.
  if (!is_utf8(line->text())) {
    return stdin_not_utf8_error();
  }
  const std::string_view trimmed = trim_ws(line->text());
  return SecretBytes(as_bytes(trimmed));
}

ProxyResult<SecretBytes> prompt_secret(std::string_view prompt) {
  return prompt_secret(prompt, stdin_reader(), kSttyCandidates);
}

}  // namespace qb

// Secret prompts at a pseudo-terminal, and the pipe the prompt's Ctrl-C trap is built on.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/prompt.h"
#include "core/pipe_platform.h"
#include "support/bounded_thread.h"
#include "support/stderr_capture.h"

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// A pseudo-terminal whose slave side is the prompt's input. The echo switch is /bin/true: the
// test process's own standard input is left alone, and the line mode is what is under test.
class PromptOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_.load(), 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    // CR arrives as typed, so the prompt's own handling of it is what runs.
    termios t = settings();
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    before_ = settings();
  }
  void TearDown() override {
    const int m = master_.exchange(-1);
    if (m >= 0) ::close(m);
    if (slave_ >= 0) ::close(slave_);
  }
  termios settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }

  ProxyResult<SecretBytes> prompt(const char* const* stty = kWorks) {
    return prompt_secret("P:", reader_, std::span<const char* const>(stty, 1));
  }

  // Runs reads (prompts) while another thread pastes `input` in one go, once the terminal has left
  // line mode. Should the reads wait for more than comes, the terminal hangs up at the limit and
  // they end.
  template <class F>
  void with_paste(const std::string& input, F reads) {
    std::atomic<bool> done{false};
    test::BoundedThread typist([&] {
      const auto deadline = Clock::now() + 20s;
      while ((settings().c_lflag & ICANON) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      std::size_t sent = 0;
      while (sent < input.size() && Clock::now() < deadline) {
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::write(master_, input.data() + sent, input.size() - sent);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (!done) {
        ADD_FAILURE() << "the prompt still waited at the limit; " << sent << " bytes typed";
        const int m = master_.exchange(-1);
        if (m >= 0) ::close(m);
      }
    });
    reads();
    done = true;
  }

  static constexpr const char* kWorks[] = {"/bin/true"};
  static constexpr const char* kFails[] = {"/bin/false"};
  std::atomic<int> master_{-1};
  int slave_ = -1;
  LineReader reader_{-1};
  termios before_{};

  void use_slave() { reader_ = LineReader(slave_); }
};

TEST_F(PromptOnPty, TheLineIsEditedAsATerminalWouldAndTheSettingsComeBack) {
  struct Case {
    const char* name;
    std::string typed, answer;
  };
  const Case cases[] = {
      {"DEL erases",
       "abc\x7f\x7f"
       "d\n",
       "ad"},
      {"backspace erases, CR ends", "ab\bc\r", "ac"},
      {"erasing an empty line", "\x7f\b\x7fx\n", "x"},
      {"a whole UTF-8 character erased", "caf\xc3\xa9\x7f!\n", "caf!"},
      {"Ctrl-U clears", "wrong\x15right\n", "right"},
      {"trimmed, inner blanks kept", "  a value \t\n", "a value"},
      {"Ctrl-D on an empty line", "\x04", ""},
      {"Ctrl-D twice after text", "half\x04\x04", "half"},
      {"Ctrl-D hands over what it ends",
       "ab\x04\x7f\x7f"
       "c\n",
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_slave();
    test::StderrCapture err;
    ProxyResult<SecretBytes> got = SecretBytes{};
    with_paste(c.typed, [&] { got = prompt(); });
    err.restore();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->text(), c.answer);
    EXPECT_EQ(err.text(), "P: \n");
    EXPECT_TRUE(same_settings(settings(), before_));
  }
}

// Two answers pasted in one go, the first far longer than a terminal's line, arrive whole; the
// longest answer taken is taken, one byte more is refused whole and its rest not left behind.
// (Each long answer is pasted while its own prompt waits: between prompts the terminal is in line
// mode for a moment, as it is for a user.)
TEST_F(PromptOnPty, LongAnswersArriveWholeAndTooLongOnesAreRefused) {
  use_slave();
  const std::string blob(7000, 'b');
  const std::string most(kMaxTerminalAnswer, 'm');
  const std::string too_long(kMaxTerminalAnswer + 1, 't');
  test::StderrCapture err;
  ProxyResult<SecretBytes> a = SecretBytes{}, b = SecretBytes{}, c = SecretBytes{}, d = SecretBytes{},
                           e = SecretBytes{};
  with_paste(blob + "\n" + "key\n", [&] {
    a = prompt();
    b = prompt();
  });
  with_paste(most + "\n", [&] { c = prompt(); });
  with_paste(too_long + "\n" + "next\n", [&] {
    d = prompt();
    e = prompt();
  });
  err.restore();
  ASSERT_TRUE(a && b && c && e);
  EXPECT_EQ(a->text(), blob);
  EXPECT_EQ(b->text(), "key");
  EXPECT_EQ(c->size(), most.size());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(),
            "QB-5004: read stdin: the answer is longer than 65536 bytes, the most taken at a terminal; nothing was "
            "kept. Pipe the value in instead, e.g. `quorbelt-proxy init < token.txt`");
  EXPECT_EQ(e->text(), "next");
  EXPECT_TRUE(same_settings(settings(), before_));
}

TEST_F(PromptOnPty, NoWorkingEchoSwitchRefusesAndPutsTheTerminalBack) {
  use_slave();
  test::StderrCapture err;
  auto r = prompt(kFails);
  err.restore();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().display().starts_with("QB-5004: refusing to prompt: terminal echo could not be disabled "
                                      "(no working stty at /bin/false)"))
      << r.error().display();
  EXPECT_TRUE(same_settings(settings(), before_));
}

}  // namespace
}  // namespace qb

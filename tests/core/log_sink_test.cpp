// The log sink on a pipe the test fills or drains: posting never waits for the pipe, lines come out
// whole and in order, and what was dropped is counted right where it was lost.
#include "core/log_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bounded_thread.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A pipe whose one page of room the test fills with whole lines of its own.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }

  // One write of exactly the pipe's capacity, all of it filler lines: no room is left after it.
  void fill() {
    std::string lines;
    while (lines.size() < 4096) lines += std::string(63, 'f') + "\n";
    ASSERT_EQ(::write(fds_[1], lines.data(), lines.size()), 4096);
  }

  // Reads until the text has arrived or nothing came for the quiet period; filler lines left out.
  std::string drain_until(std::string_view text, std::chrono::milliseconds quiet = 2000ms) {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (!text.empty() && got.find(text) != std::string::npos) break;
    }
    std::string out;
    for (std::size_t at = 0; at < got.size();) {
      std::size_t end = got.find('\n', at);
      end = end == std::string::npos ? got.size() : end + 1;
      const std::string line = got.substr(at, end - at);
      if (line != std::string(63, 'f') + "\n") out += line;
      at = end;
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Posts from another thread, so that a post that blocks fails the test instead of hanging it.
bool posts_return(LogSink& sink, const std::vector<std::string>& lines) {
  std::atomic<bool> done{false};
  test::BoundedThread t([&] {
    for (const auto& l : lines) sink.post(l);
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  const bool returned = done.load();
  if (!returned) ADD_FAILURE() << "post blocked on a full pipe";
  return returned;
}

TEST(LogSink, WritesAtOnceUntilStarted) {
  Pipe p;
  LogSink sink(p.writer());
  sink.post("one\n");
  sink.post("two\n");
  EXPECT_EQ(p.drain_until("two\n", 100ms), "one\ntwo\n");
  EXPECT_TRUE(sink.flush(10ms));
}

TEST(LogSink, FullPipeDropsAndCountsInPlace) {
  Pipe p;
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(fmt::format("line {}\n", i));
  {
    LogSink sink(p.writer(), LogSinkLimits{4, 1024});
    sink.start();
    p.fill();
    ASSERT_TRUE(posts_return(sink, lines));
    EXPECT_FALSE(sink.flush(100ms));

    // Read now. Whenever the writer took the queue, the kept lines come out in order, and each
    // count comes where its lines were lost: right after the lines queued before them. The writer
    // blocked on its first batch, and the queue holds 4: some lines were lost.
    std::string out = p.drain_until("blocked\n");
    EXPECT_TRUE(sink.flush(5s));
    out += p.drain_until("", 200ms);
    std::size_t next = 0, reports = 0;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nl = out.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << "a line without its end: " << out;
      const std::string line = out.substr(at, nl + 1 - at);
      at = nl + 1;
      std::size_t n = 0;
      if (std::sscanf(line.c_str(), "proxy: %zu log line", &n) == 1) {
        ASSERT_EQ(line, dropped_lines_report(n));
        next += n;
        ++reports;
      } else {
        ASSERT_LT(next, lines.size()) << out;
        EXPECT_EQ(line, lines[next]) << out;
        ++next;
      }
    }
    EXPECT_EQ(next, lines.size()) << out;
    EXPECT_GE(reports, 1u) << out;

    // Room again: the next line goes out as usual.
    sink.post("after\n");
    EXPECT_EQ(p.drain_until("after\n"), "after\n");
    EXPECT_TRUE(sink.flush(5s));
  }
  EXPECT_EQ(dropped_lines_report(1), "proxy: 1 log line dropped while standard error was blocked\n");
  EXPECT_EQ(dropped_lines_report(12), "proxy: 12 log lines dropped while standard error was blocked\n");
}

TEST(LogSink, LinesOfManyThreadsStayWhole) {
  Pipe p;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::string got;
  std::atomic<bool> stop{false};
  test::BoundedThread reader([&] {
    while (!stop) got += p.drain_until("", 50ms);
    got += p.drain_until("", 200ms);
  });
  {
    LogSink sink(p.writer(), LogSinkLimits{64, 1 << 20});
    sink.start();
    std::vector<test::BoundedThread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&sink, t] {
        // Lines of different lengths, some longer than one atomic pipe write.
        for (int i = 0; i < kEach; ++i)
          sink.post(
              fmt::format("t{} n{} {}\n", t, i, std::string(static_cast<std::size_t>(i % 7 == 0 ? 5000 : 40), 'x')));
      });
    }
    for (auto& t : posters) t.join_or_abort(test::kTeardownLimit, "a poster");
    EXPECT_TRUE(sink.flush(20s));
  }
  stop = true;
  reader.join_or_abort(test::kTeardownLimit, "the reader");

  std::size_t whole = 0;
  std::size_t dropped = 0;
  std::vector<int> next(kThreads, 0);
  for (std::size_t at = 0; at < got.size();) {
    const std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    const std::string line = got.substr(at, end - at);
    at = end + 1;
    int t = -1, i = -1;
    std::size_t n = 0;
    if (std::sscanf(line.c_str(), "proxy: %zu log line", &n) == 1) {
      dropped += n;
      continue;
    }
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d ", &t, &i), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    const std::size_t xs = line.size() - line.find(' ', line.find(' ') + 1) - 1;
    EXPECT_EQ(xs, i % 7 == 0 ? 5000u : 40u) << "a line cut or mixed with another";
    EXPECT_GT(i, next[static_cast<std::size_t>(t)] - 1) << "lines of one thread out of order";
    next[static_cast<std::size_t>(t)] = i + 1;
    ++whole;
  }
  EXPECT_EQ(whole + dropped, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qb

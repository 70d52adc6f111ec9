// The body deadlines on fake bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/http/http_types.h"
#include "proxy/upstream/upstream.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A body that yields `chunks` single bytes, each after `gap`; then its end.
class TrickleBody final : public BodyReader {
 public:
  // left_ counts the bytes still to yield; with zero chunks the first read reports the end at
  // once.
  TrickleBody(std::chrono::milliseconds gap, int chunks) : gap_(gap), left_(chunks) {}
  // The buffer size is ignored and one byte is written. Each read makes a fresh timer on the
  // calling coroutine's executor, so cancel() reaches the wait in progress. A cancelled wait
  // returns an error without using up a chunk. Example: gap 20ms and 5 chunks give five 1-byte
  // reads about 20ms apart, then 0.
  asio::awaitable<BodyResult> read_some(char* buf, std::size_t) override {
    if (left_ == 0) co_return std::size_t{0};
    timer_.emplace(co_await asio::this_coro::executor);
    timer_->expires_after(gap_);
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return BodyError("cancelled");
    --left_;
    buf[0] = 'x';
    co_return std::size_t{1};
  }
  // No length is ever known, so a wrapper can judge progress only by the reads themselves.
  std::optional<std::uint64_t> known_length() const override { return std::nullopt; }
  bool at_end() const override { return left_ == 0; }
  // Only a wait already in flight is affected; before the first read there is no timer and nothing
  // happens.
  void cancel() override {
    if (timer_) timer_->cancel();
  }

 private:
  std::chrono::milliseconds gap_;
  int left_;
  std::optional<asio::steady_timer> timer_;
};

// bytes counts what arrived before any error; error stays empty when the body reached its end.
struct Drained {
  std::size_t bytes = 0;
  std::string error;
};

// Reads until a zero-byte result (end) or an error. The pause after each successful read stands in
// for a slow consumer, and that time is spent outside read_some.
asio::awaitable<Drained> drain(BodyReader* body, std::chrono::milliseconds pause_between_reads) {
  Drained d;
  char buf[16];
  while (true) {
    auto r = co_await body->read_some(buf, sizeof buf);
    if (!r) {
      d.error = r.error().text();
      co_return d;
    }
    if (*r == 0) co_return d;
    d.bytes += *r;
    if (pause_between_reads.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, pause_between_reads);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

Drained run_drain(std::unique_ptr<BodyReader> body, std::chrono::milliseconds pause = 0ms) {
  asio::io_context io;
  // Declared after the context: the body's timer must go first.
  std::unique_ptr<BodyReader> b = std::move(body);
  Drained out;
  // The exception is ignored: if drain throws, out keeps its defaults.
  asio::co_spawn(io, drain(b.get(), pause), [&](std::exception_ptr, Drained d) { out = std::move(d); });
  io.run();
  return out;
}

TEST(UpstreamDeadlineBody, IdleLimitFailsAStalledRead) {
  // A 10s gap against a 50ms idle limit: the read fails after about 50ms with no byte delivered.
  auto body = deadline_body_new(std::make_unique<TrickleBody>(10s, 1), BodyTimeouts{50ms, 3600s});
  Drained d = run_drain(std::move(body));
  EXPECT_EQ(d.bytes, 0u);
  EXPECT_EQ(d.error, "QB-5072: body made no progress within the idle timeout; tearing down the tunnel");
}

TEST(UpstreamDeadlineBody, SteadyProgressIsNotIdle) {
  // Gaps of 20ms stay well under the 200ms idle limit, so all five bytes arrive.
  auto body = deadline_body_new(std::make_unique<TrickleBody>(20ms, 5), BodyTimeouts{200ms, 3600s});
  Drained d = run_drain(std::move(body));
  EXPECT_EQ(d.bytes, 5u);
  EXPECT_EQ(d.error, "");
}

TEST(UpstreamDeadlineBody, TimeSpentByTheReaderIsNotIdleTime) {
  // The reader pauses longer than the idle limit between reads (a slow agent): no failure.
  auto body = deadline_body_new(std::make_unique<TrickleBody>(1ms, 3), BodyTimeouts{50ms, 3600s});
  // Each pause of 150ms is three times the 50ms idle limit, yet it falls between reads rather than
  // inside one.
  Drained d = run_drain(std::move(body), 150ms);
  EXPECT_EQ(d.bytes, 3u);
  EXPECT_EQ(d.error, "");
}

TEST(UpstreamDeadlineBody, GapsUnderTheLimitAcrossAnEarlierExpiryAreNotIdle) {
  // Each wait starts before the expiry armed for the previous one and ends after it: the timer
  // fires early, finds the wait within its limit and re-arms.
  auto body = deadline_body_new(std::make_unique<TrickleBody>(60ms, 4), BodyTimeouts{100ms, 3600s});
  // Each read waits 60ms, under the 100ms limit, and 20ms passes between reads, so a deadline
  // armed during one wait falls inside a later one.
  Drained d = run_drain(std::move(body), 20ms);
  EXPECT_EQ(d.bytes, 4u);
  EXPECT_EQ(d.error, "");
}

TEST(UpstreamDeadlineBody, FinishedBodyLeavesNoTimerBehind) {
  asio::io_context io;
  std::unique_ptr<BodyReader> b = deadline_body_new(std::make_unique<TrickleBody>(1ms, 2), BodyTimeouts{10s, 3600s});
  Drained out;
  asio::co_spawn(io, drain(b.get(), 0ms), [&](std::exception_ptr, Drained d) { out = std::move(d); });
  // run_for returns before 5s only when no work is left; an idle timer of 10s still armed would
  // keep the context busy, and stopped() would be false.
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "the idle timer outlived the body's end";
  EXPECT_EQ(out.bytes, 2u);
}

TEST(UpstreamDeadlineBody, AbsoluteLimitWinsOverProgress) {
  // At 20ms per byte, the 200ms absolute limit ends the body after about ten bytes. The 1s idle
  // limit is never reached, and all 1000 chunks would take 20s.
  auto body = deadline_body_new(std::make_unique<TrickleBody>(20ms, 1000), BodyTimeouts{1s, 200ms});
  Drained d = run_drain(std::move(body));
  EXPECT_GT(d.bytes, 0u);
  EXPECT_EQ(d.error, "QB-5073: body exceeded the absolute transfer deadline; tearing down the tunnel");
}

}  // namespace
}  // namespace qb

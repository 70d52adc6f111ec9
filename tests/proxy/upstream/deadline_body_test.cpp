// The body deadlines on fake bodies. Time is a manual clock, moved to the earliest wait whenever
// nothing else is ready (simulated time): a gap never races a limit on the real clock. One test
// runs on the steady clock, where the deadlines live when no test clock is handed in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/clock.h"
#include "core/deadline.h"
#include "proxy/http/http_types.h"
#include "proxy/upstream/deadline_body.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits d on the clock (the steady clock when null).
asio::awaitable<boost::system::error_code> wait_on(ManualClock* clock, std::chrono::milliseconds d,
                                                   std::optional<ClockTimer>& timer) {
  timer.emplace(co_await asio::this_coro::executor, clock);
  timer->expires_at(timer->now() + d);
  auto wait = timer->async_wait(use_tuple);
  auto [ec] = co_await std::move(wait);
  co_return ec;
}

// A body that yields `chunks` single bytes, each after `gap`; then its end. Counts the cancels
// that come while no read is under way: on a real body they would cancel the other operations of
// its connection.
class TrickleBody final : public BodyReader {
 public:
  TrickleBody(ManualClock* clock, std::chrono::milliseconds gap, int chunks, int* stray_cancels = nullptr)
      : clock_(clock), gap_(gap), left_(chunks), stray_cancels_(stray_cancels) {}
  asio::awaitable<BodyResult> read_some(char* buf, std::size_t) override {
    if (left_ == 0) co_return std::size_t{0};
    auto gap = wait_on(clock_, gap_, timer_);
    reading_ = true;
    const bool cancelled = static_cast<bool>(co_await std::move(gap));
    reading_ = false;
    if (cancelled) co_return transfer_error(codes::QB_5070, "cancelled");
    --left_;
    buf[0] = 'x';
    co_return std::size_t{1};
  }
  std::optional<std::uint64_t> known_length() const override { return std::nullopt; }
  bool at_end() const override { return left_ == 0; }
  void cancel() override {
    if (!reading_ && stray_cancels_) ++*stray_cancels_;
    if (timer_) timer_->cancel();
  }

 private:
  ManualClock* clock_;
  std::chrono::milliseconds gap_;
  int left_;
  int* stray_cancels_;
  bool reading_ = false;
  std::optional<ClockTimer> timer_;
};

struct Drained {
  std::size_t bytes = 0;
  std::string error;
  std::chrono::steady_clock::duration took{};  // on the manual clock, from the wrapping to the end
  int stray_cancels = 0;                       // of the body while no read was under way
};

asio::awaitable<Drained> drain(BodyReader* body, ManualClock* clock, std::chrono::milliseconds pause_between_reads) {
  Drained d;
  char buf[16];
  std::optional<ClockTimer> pause;
  while (true) {
    auto r = co_await body->read_some(buf, sizeof buf);
    if (!r) {
      d.error = r.error().quoted();
      co_return d;
    }
    if (*r == 0) co_return d;
    d.bytes += *r;
    if (pause_between_reads.count() > 0) {
      auto paused = wait_on(clock, pause_between_reads, pause);
      co_await std::move(paused);
    }
  }
}

// Runs io until done() holds: whenever nothing is ready, the clock moves on to the earliest wait.
// False when nothing is left to wait for first.
template <class Done>
bool run_simulated(asio::io_context& io, ManualClock& clock, Done done) {
  while (!done()) {
    io.restart();
    io.poll();
    if (done()) break;
    auto next = clock.next_expiry();
    if (!next) return false;
    clock.advance(*next - clock.now());
  }
  return true;
}

// One body drained on a context of its own.
struct DrainRun {
  DrainRun(std::unique_ptr<BodyReader> b, ManualClock* clock, std::chrono::milliseconds pause = 0ms)
      : body(std::move(b)) {
    asio::co_spawn(io, drain(body.get(), clock, pause), [this](std::exception_ptr, Drained d) { out = std::move(d); });
  }
  asio::io_context io;
  std::unique_ptr<BodyReader> body;  // declared after the context: the body's watchdog stops first
  std::optional<Drained> out;
};

// `chunks` bytes `gap` apart, read through the deadlines with `pause` between reads, on simulated
// time.
Drained trickle(std::chrono::milliseconds gap, int chunks, BodyTimeouts t, std::chrono::milliseconds pause = 0ms) {
  ManualClock clock;
  const SteadyTime start = clock.now();
  int stray_cancels = 0;
  DrainRun run(deadline_body_new(std::make_unique<TrickleBody>(&clock, gap, chunks, &stray_cancels), t, &clock), &clock,
               pause);
  EXPECT_TRUE(run_simulated(run.io, clock, [&] { return run.out.has_value(); })) << "the drain waits for nothing";
  Drained d = run.out.value_or(Drained{0, "never ended"});
  d.took = clock.now() - start;
  d.stray_cancels = stray_cancels;
  return d;
}

constexpr std::string_view kIdle = "QB-5072: body made no progress within the idle timeout; tearing down the tunnel";

TEST(UpstreamDeadlineBody, IdleLimitFailsAStalledRead) {
  Drained d = trickle(10s, 1, BodyTimeouts{50ms, 3600s});
  EXPECT_EQ(d.bytes, 0u);
  EXPECT_EQ(d.error, kIdle);
  EXPECT_EQ(d.took, 50ms);
}

TEST(UpstreamDeadlineBody, SteadyProgressIsNotIdle) {
  Drained d = trickle(20ms, 5, BodyTimeouts{200ms, 3600s});
  EXPECT_EQ(d.bytes, 5u);
  EXPECT_EQ(d.error, "");
}

TEST(UpstreamDeadlineBody, TimeSpentByTheReaderIsNotIdleTime) {
  // The reader pauses longer than the idle limit between reads (a slow agent): no failure.
  Drained d = trickle(1ms, 3, BodyTimeouts{50ms, 3600s}, 150ms);
  EXPECT_EQ(d.bytes, 3u);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.stray_cancels, 0);
}

TEST(UpstreamDeadlineBody, GapsUnderTheLimitAcrossAnEarlierExpiryAreNotIdle) {
  // Each wait starts before the expiry set for the previous one and ends after it: the watchdog
  // wakes early, finds the wait within its limit and sleeps on.
  Drained d = trickle(60ms, 4, BodyTimeouts{100ms, 3600s}, 20ms);
  EXPECT_EQ(d.bytes, 4u);
  EXPECT_EQ(d.error, "");
}

TEST(UpstreamDeadlineBody, TheIdleLimitHoldsToTheMillisecond) {
  Drained under = trickle(99ms, 3, BodyTimeouts{100ms, 3600s});
  EXPECT_EQ(under.bytes, 3u);
  EXPECT_EQ(under.error, "");
  Drained over = trickle(101ms, 3, BodyTimeouts{100ms, 3600s});
  EXPECT_EQ(over.bytes, 0u);
  EXPECT_EQ(over.error, kIdle);
}

TEST(UpstreamDeadlineBody, FinishedBodyLeavesNoTimerBehind) {
  ManualClock clock;
  DrainRun run(deadline_body_new(std::make_unique<TrickleBody>(&clock, 1ms, 2), BodyTimeouts{10s, 3600s}, &clock),
               &clock);
  ASSERT_TRUE(run_simulated(run.io, clock, [&] { return run.out.has_value(); }));
  run.io.restart();
  run.io.poll();
  EXPECT_EQ(clock.pending(), 0u) << "the watchdog outlived the body's end";
  EXPECT_TRUE(run.io.stopped()) << "the watchdog outlived the body's end";
  EXPECT_EQ(run.out->bytes, 2u);
}

TEST(UpstreamDeadlineBody, AbsoluteLimitWinsOverProgress) {
  Drained d = trickle(20ms, 1000, BodyTimeouts{1s, 200ms});
  EXPECT_GT(d.bytes, 0u);
  EXPECT_EQ(d.error, "QB-5073: body exceeded the absolute transfer deadline; tearing down the tunnel");
  EXPECT_EQ(d.took, 200ms);
}

// Without a test clock: a read stalled for good fails once the idle limit has passed. The gap
// is two hundred times the limit, so no load on the machine decides the outcome.
TEST(UpstreamDeadlineBody, OnTheSteadyClockTheIdleLimitFails) {
  DrainRun run(deadline_body_new(std::make_unique<TrickleBody>(nullptr, 10s, 1), BodyTimeouts{50ms, 3600s}), nullptr);
  run.io.run_for(9s);
  ASSERT_TRUE(run.out);
  EXPECT_EQ(run.out->bytes, 0u);
  EXPECT_EQ(run.out->error, kIdle);
}

}  // namespace
}  // namespace qb
